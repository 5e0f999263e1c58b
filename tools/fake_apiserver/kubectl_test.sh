#!/usr/bin/env bash
# Proves that a real client accepts what the fake API server serves: runs
# the installed kubectl (and curl for metadata-only answers) against the
# server (reads, and over plain HTTP writes too) over plain HTTP, over TLS with a bearer token (clients send
# credentials over TLS only), and over TLS with a required client
# certificate.
#
# usage: kubectl_test.sh FAKE_APISERVER_BINARY CONFIG_FILE
set -euo pipefail

server_bin=${1:?usage: kubectl_test.sh FAKE_APISERVER_BINARY CONFIG_FILE}
config=${2:?usage: kubectl_test.sh FAKE_APISERVER_BINARY CONFIG_FILE}
kubectl_bin=${KUBECTL:-/usr/bin/kubectl}

work=$(mktemp -d "${TMPDIR:-/tmp}/fake-apiserver-kubectl.XXXXXX")
server_pid=""

stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL [$mode]: $*" >&2
  if [[ -s "$work/server.err" ]]; then
    echo "--- server stderr:" >&2
    cat "$work/server.err" >&2
  fi
  exit 1
}

# Starts the server with extra flags; sets $url and $kubeconfig.
start_server() {
  kubeconfig="$work/kubeconfig-$mode"
  "$server_bin" --config "$config" --kubeconfig-out "$kubeconfig" "$@" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  url=""
  for _ in $(seq 1 200); do
    if grep -q '^listening ' "$work/server.out" 2>/dev/null; then
      url=$(awk '/^listening /{print $2; exit}' "$work/server.out")
      break
    fi
    kill -0 "$server_pid" 2>/dev/null || fail "server exited before listening"
    sleep 0.05
  done
  [[ -n "$url" ]] || fail "server did not print its listening line"
  [[ -f "$kubeconfig" ]] || fail "no kubeconfig written"
  [[ "$(stat -c %a "$kubeconfig")" == 600 ]] || fail "kubeconfig is not private"
}

k() {
  # A private HOME and cache keep kubectl from reading or leaving anything
  # outside the work directory.
  HOME="$work" timeout 60 "$kubectl_bin" --kubeconfig "$kubeconfig" \
    --cache-dir "$work/cache-$mode" --request-timeout=20s "$@"
}

# Extracts a base64 *-data field of the kubeconfig into a file.
kubeconfig_field() {
  local field=$1 out=$2
  awk -v f="$field:" '$1 == f {print $2; exit}' "$kubeconfig" | base64 -d >"$out"
}

# curl with the credentials of the current mode.
c() {
  local args=(-sS --max-time 20)
  case "$mode" in
    tls) args+=(--cacert "$work/ca.pem" --cert "$work/client.pem" --key "$work/client-key.pem") ;;
    token) args+=(--cacert "$work/ca.pem" -H "Authorization: Bearer $token") ;;
  esac
  curl "${args[@]}" "$@"
}

expect_eq() {
  local what=$1 want=$2 got=$3
  [[ "$got" == "$want" ]] || fail "$what: want [$want], got [$got]"
}

run_checks() {
  # Discovery: the custom resources are listed with their group and scope.
  k api-resources >"$work/api-resources" 2>"$work/kubectl.err" ||
    fail "api-resources: $(cat "$work/kubectl.err")"
  grep -Eq '^widgets +wd +example\.test/v1 +true +Widget *$' "$work/api-resources" ||
    fail "api-resources does not list widgets: $(cat "$work/api-resources")"
  grep -Eq '^widgetclasses +example\.test/v1 +false +WidgetClass *$' "$work/api-resources" ||
    fail "api-resources does not list widgetclasses"
  grep -Eq '^configmaps +cm +v1 +true +ConfigMap *$' "$work/api-resources" ||
    fail "api-resources does not list configmaps"

  # Paged list over all namespaces, in table form: every row, and proof
  # that kubectl followed continue tokens.
  k get widgets -A --chunk-size=2 -v=6 >"$work/widgets" 2>"$work/widgets.log" ||
    fail "get widgets -A: $(cat "$work/widgets.log")"
  expect_eq "rows of get widgets -A" \
    "ns1/alpha ns1/bravo ns1/charlie ns1/delta ns2/echo ns2/foxtrot ns3/golf" \
    "$(awk 'NR > 1 {printf "%s%s/%s", sep, $1, $2; sep=" "}' "$work/widgets")"
  local pages
  pages=$(grep -c 'widgets?continue=.*limit=2' "$work/widgets.log" || true)
  expect_eq "continued requests of get widgets -A --chunk-size=2" 3 "$pages"

  # The same list as whole objects (-o name does not ask for a table).
  expect_eq "get widgets -A -o name" \
    "widget.example.test/alpha widget.example.test/bravo widget.example.test/charlie widget.example.test/delta widget.example.test/echo widget.example.test/foxtrot widget.example.test/golf" \
    "$(k get widgets -A --chunk-size=3 -o name | paste -sd' ')"

  # Label selectors.
  expect_eq "get widgets -n ns1 -l app=web" "alpha bravo" \
    "$(k get widgets -n ns1 -l app=web --no-headers | awk '{print $1}' | paste -sd' ')"
  expect_eq "get widgets -A -l 'env in (prod),tier!=backend'" "alpha foxtrot" \
    "$(k get widgets -A -l 'env in (prod),tier!=backend' -o name | sed 's|.*/||' | paste -sd' ')"
  if k get widgets -A -l 'app===web' >/dev/null 2>"$work/bad-selector.err"; then
    fail "a bad label selector was accepted"
  fi
  grep -q 'BadRequest\|unable to parse\|found' "$work/bad-selector.err" ||
    fail "bad selector error: $(cat "$work/bad-selector.err")"

  # One object, a cluster-scoped list, and a missing object.
  expect_eq "get widget alpha" "3" \
    "$(k get widget alpha -n ns1 -o jsonpath='{.spec.size}')"
  expect_eq "get widgetclasses" "premium standard" \
    "$(k get widgetclasses --no-headers | awk '{print $1}' | paste -sd' ')"
  if k get widget nope -n ns1 >/dev/null 2>"$work/notfound.err"; then
    fail "a missing widget was found"
  fi
  grep -q 'widgets.example.test "nope" not found' "$work/notfound.err" ||
    fail "not-found error: $(cat "$work/notfound.err")"

  # Raw paging: the first page of two with a continue token.
  local raw
  raw=$(k get --raw '/apis/example.test/v1/namespaces/ns1/widgets?limit=2')
  expect_eq "items in raw page" 2 "$(grep -o '"kind":"Widget"' <<<"$raw" | wc -l | tr -d ' ')"
  grep -q '"kind":"WidgetList"' <<<"$raw" || fail "raw page is not a WidgetList: $raw"
  grep -q '"continue":"' <<<"$raw" || fail "raw page has no continue token: $raw"

  # Metadata-only list, asked for with the Accept header clients send.
  local meta
  meta=$(c -H 'Accept: application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json' \
    "$url/apis/example.test/v1/namespaces/ns1/widgets?limit=3")
  grep -q '^{"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1"' <<<"$meta" ||
    fail "metadata list: $meta"
  expect_eq "metadata items" 3 \
    "$(grep -o '"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1"' <<<"$meta" | wc -l | tr -d ' ')"
  if grep -q '"spec"' <<<"$meta"; then fail "metadata list carries object bodies: $meta"; fi
}

# Writes: kubectl creates from a file (without schema validation: the
# server publishes no OpenAPI document), patches, reads back and deletes.
write_checks() {
  cat >"$work/hotel.yaml" <<'YAML'
apiVersion: example.test/v1
kind: Widget
metadata:
  name: hotel
  namespace: ns1
  labels: {app: web}
spec:
  size: 2
YAML
  k create --validate=false -f "$work/hotel.yaml" >"$work/create.out" 2>"$work/create.err" ||
    fail "create -f: $(cat "$work/create.err")"
  if k create --validate=false -f "$work/hotel.yaml" >/dev/null 2>"$work/create-again.err"; then
    fail "a second create of the same widget succeeded"
  fi
  grep -q 'already exists' "$work/create-again.err" ||
    fail "second create error: $(cat "$work/create-again.err")"
  k patch widget hotel -n ns1 --type merge -p '{"spec":{"size":6}}' >/dev/null 2>"$work/patch.err" ||
    fail "patch --type merge: $(cat "$work/patch.err")"
  expect_eq "size after the patch" 6 "$(k get widget hotel -n ns1 -o jsonpath='{.spec.size}')"
  expect_eq "generation after the patch" 2 \
    "$(k get widget hotel -n ns1 -o jsonpath='{.metadata.generation}')"
  expect_eq "get widgets -n ns1 -l app=web after the create" "alpha bravo hotel" \
    "$(k get widgets -n ns1 -l app=web --no-headers | awk '{print $1}' | paste -sd' ')"
  k delete widget hotel -n ns1 --wait=false >/dev/null 2>"$work/delete.err" ||
    fail "delete: $(cat "$work/delete.err")"
  if k get widget hotel -n ns1 >/dev/null 2>&1; then fail "a deleted widget was found"; fi
}

# Plain HTTP, no credentials; every answer gzip-compressed (kubectl asks
# for gzip), so that kubectl reads compressed answers too.
mode=plain
start_server --gzip-min-bytes 0
run_checks
write_checks
encoding=$(c -H 'Accept-Encoding: gzip' -D - -o /dev/null "$url/api" |
  awk -F': *' 'tolower($1) == "content-encoding" {sub(/\r$/, "", $2); print $2}')
expect_eq "Content-Encoding of /api with --gzip-min-bytes 0" gzip "$encoding"
stop_server

# A bearer token over TLS: the kubeconfig carries it (and no client
# certificate), requests without it get 401.
mode=token
token="kubectl-test-$RANDOM$RANDOM"
start_server --tls --token "$token"
kubeconfig_field certificate-authority-data "$work/ca.pem"
grep -q "token: \"$token\"" "$kubeconfig" || fail "kubeconfig has no token"
if grep -q 'client-certificate-data' "$kubeconfig"; then fail "kubeconfig has a client certificate"; fi
run_checks
code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ca.pem" "$url/api")
expect_eq "status without a token" 401 "$code"
stop_server

# TLS with a required client certificate, taken from the kubeconfig.
mode=tls
start_server --tls --require-client-cert
[[ "$url" == https://127.0.0.1:* ]] || fail "TLS server URL is $url"
kubeconfig_field certificate-authority-data "$work/ca.pem"
kubeconfig_field client-certificate-data "$work/client.pem"
kubeconfig_field client-key-data "$work/client-key.pem"
run_checks
if curl -sS --max-time 10 --cacert "$work/ca.pem" "$url/api" >/dev/null 2>&1; then
  fail "a client without a certificate was served"
fi
if curl -sS --max-time 10 "$url/api" >/dev/null 2>&1; then
  fail "the server certificate verified without its CA"
fi
stop_server

echo "kubectl checks passed"
