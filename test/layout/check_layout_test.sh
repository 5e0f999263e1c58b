#!/usr/bin/env bash
# scripts/check-layout on small source trees: each case writes a few
# include lines into the plugin's folders and says whether the check
# passes.
#   test/layout/check_layout_test.sh CHECK-LAYOUT
set -uo pipefail
check=$1
work=$(mktemp -d "${TEST_TMPDIR:-/tmp}/check-layout.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
# case NAME WANT FILE=LINE...: WANT is pass or fail.
case_() {
  local name=$1 want=$2; shift 2
  local tree=$work/$name
  mkdir -p "$tree"/src/plugin/{framework,core,backup,restore}
  local entry
  for entry in "$@"; do
    mkdir -p "$(dirname "$tree/src/plugin/${entry%%=*}")"
    printf '%s\n' "${entry#*=}" >>"$tree/src/plugin/${entry%%=*}"
  done
  local got=pass
  "$check" "$tree" >"$tree.out" 2>&1 || got=fail
  if [[ $got != "$want" ]]; then
    echo "case $name: want $want, got $got:"; cat "$tree.out"
    failures=$((failures + 1))
  fi
}

case_ own-and-shared pass \
  'backup/a.cpp=#include "plugin/backup/a.h"' \
  'backup/a.h=#include "plugin/core/constants.h"' \
  'restore/r.cpp=#include "plugin/core/discoverer.h"' \
  'restore/r.h=#include "plugin/framework/logger.h"' \
  'core/c.cpp=#include "plugin/framework/logger.h"'
case_ text-that-names-a-folder pass \
  'restore/r.cpp=// what the backup/ folder stores' \
  'restore/s.cpp=const char* kPath = "plugin/backup/x.h";'
case_ restore-includes-backup fail 'restore/r.cpp=#include "plugin/backup/backup_cluster_action.h"'
case_ backup-includes-restore fail 'backup/b.h=#include "plugin/restore/owner_links.h"'
case_ relative-path fail 'restore/r.cpp=  #  include "../backup/a.h"'
case_ angle-brackets fail 'backup/b.cpp=#include <plugin/restore/r.h>'
case_ core-includes-an-action fail 'core/c.h=#include "plugin/backup/additional_resources.h"'
case_ a-third-action fail \
  'item_block/i.cpp=#include "plugin/core/constants.h"' \
  'item_block/j.cpp=#include "plugin/backup/backup_cluster_action.h"'
case_ nested-file fail 'restore/detail/r.cpp=#include "plugin/backup/a.h"'

if ((failures)); then echo "$failures case(s) failed"; exit 1; fi
echo "every case as wanted"
