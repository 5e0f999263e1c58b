#!/bin/sh
# A credential plugin for tests. Each run increments the number in
# $PLUGIN_COUNTER, records its request and first argument, and prints a
# credential shaped by $PLUGIN_MODE. The token is "<first argument>-<run>".
count=0
if [ -f "$PLUGIN_COUNTER" ]; then count=$(cat "$PLUGIN_COUNTER"); fi
count=$((count + 1))
echo "$count" > "$PLUGIN_COUNTER"
if [ -n "$PLUGIN_RECORD" ]; then
  printf '%s' "$KUBERNETES_EXEC_INFO" > "$PLUGIN_RECORD.info"
  printf '%s' "$1" > "$PLUGIN_RECORD.arg"
fi
version=${PLUGIN_API_VERSION:-client.authentication.k8s.io/v1}
case "$PLUGIN_MODE" in
  hang)
    # A child that would keep the pipes open, and no answer.
    sleep 30 &
    printf '%s' "$!" > "$PLUGIN_RECORD.child"
    wait
    exit 0
    ;;
  flood)
    head -c 2000000 /dev/zero | tr '\0' 'x'
    exit 0
    ;;
  noisy)
    echo "plugin-diagnostic: refreshing the token" >&2
    head -c 100000 /dev/zero | tr '\0' 'e' >&2
    ;;
  fail)
    echo "plugin-diagnostic" >&2
    echo "secret-partial-output"
    exit 3
    ;;
  garbage)
    echo "secret-token-in-garbage {"
    exit 0
    ;;
  wrong-version)
    printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"secret-t"}}\n'
    exit 0
    ;;
  no-status)
    printf '{"apiVersion":"%s","kind":"ExecCredential"}\n' "$version"
    exit 0
    ;;
  cert)
    printf '{"apiVersion":"%s","kind":"ExecCredential","status":{"clientCertificateData":"%s","clientKeyData":"%s"}}\n' \
      "$version" "$(cat "$PLUGIN_CERT" | awk '{printf "%s\\n", $0}')" "$(cat "$PLUGIN_KEY" | awk '{printf "%s\\n", $0}')"
    exit 0
    ;;
esac
expiry=""
if [ -n "$PLUGIN_EXPIRY" ]; then expiry=",\"expirationTimestamp\":\"$PLUGIN_EXPIRY\""; fi
printf '{"apiVersion":"%s","kind":"ExecCredential","status":{"token":"%s-%s"%s}}\n' \
  "$version" "$1" "$count" "$expiry"
