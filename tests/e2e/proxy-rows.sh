#!/usr/bin/env bash
# Runs whole confined Run Alls of the app behind proxies and origins that
# work, refuse or misbehave, one session per case (tests/e2e/stand-in-session.sh,
# which confines itself), and prints the cloud rows of each: status, ms and
# detail. For comparing what the app shows before and after a change to its
# HTTP engine.
#
#   proxy-rows.sh (--build DIR | --app FILE --gateway FILE) --out DIR [--limit S] [CASE...]
#
#   --build DIR     a build folder: DIR/src/app/velk-diags and
#                   DIR/tests/fixtures/gateway/velk-gateway are run
#   --app FILE, --gateway FILE
#                   the app and the stand-in gateway to run
#   --out DIR       each case's session folder (DIR/CASE) and the table
#                   (DIR/rows.md)
#   --limit S       the session's limit for a Run All (default 240)
#   CASE...         only these cases (default: all; --list names them)
#
# The app and the gateway are copied into an install layout of their own in
# DIR (bin/, share/velk-diags/), as the app finds its bundled gateway beside
# itself. Sessions run one at a time on this machine: each waits for the
# machine-wide session lock the end-to-end tests take. A working proxy tunnels
# to a TLS server of its own standing for every outside host, whose
# certificate (made here) the app trusts inside its session only.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
session="$here/stand-in-session.sh"
lock=/tmp/velk-diags-stand-in-session.lock

ROWS=(update.host openai.http openrouter.http query.basic liveavatar.http liveavatar.start voice.ws)
PORT=3128
HTTP="http://127.0.0.1:$PORT"
SOCKS="socks5h://127.0.0.1:$PORT"
LOGIN="http://corp.user:pr0xy-S3cret@127.0.0.1:$PORT"

# name|proxy answer (- for no recording proxy)|proxy address for http_proxy and https_proxy (- for none)|proxy arguments
CASES=(
  "no-proxy|-|-|"
  "http-plain|tunnel|$HTTP|origin"
  "socks-plain|socks5-tunnel|$SOCKS|origin"
  "http-idle200-connect800|tunnel|$HTTP|origin --idle-limit 200 --connect-delay 800"
  "socks-idle200-connect800|socks5-tunnel|$SOCKS|origin --idle-limit 200 --connect-delay 800"
  "http-cap5|tunnel|$HTTP|origin --max-connections 5"
  "http-close-at-accept|close|$HTTP|"
  "socks-close-at-accept|close|$SOCKS|"
  "http-close-after-connect-line|hang-up|$HTTP|"
  "http-drop-after-tls-handshake|tunnel|$HTTP|origin --drop-after-handshake"
  "socks-drop-after-tls-handshake|socks5-tunnel|$SOCKS|origin --drop-after-handshake"
  "http-407-without-login|407-close|$HTTP|"
  "http-407-with-login|407-close|$LOGIN|"
  "http-502-to-connect|502|$HTTP|"
  "http-proxy-name-unresolved|-|http://proxy.velk-missing-host.invalid:3128|"
  "socks-proxy-name-unresolved|-|socks5h://socks.velk-missing-host.invalid:1080|"
  "http-100000-headers|tunnel|$HTTP|origin --origin-header-flood 100000"
)

build="" app="" gateway="" out="" limit=240 only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --app) app="$2"; shift 2 ;;
    --gateway) gateway="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --limit) limit="$2"; shift 2 ;;
    --list) for c in "${CASES[@]}"; do echo "${c%%|*}"; done; exit 0 ;;
    -*) echo "proxy-rows: unknown option $1" >&2; exit 2 ;;
    *) only+=("$1"); shift ;;
  esac
done
if [ -n "$build" ]; then
  app="$build/src/app/velk-diags"
  gateway="$build/tests/fixtures/gateway/velk-gateway"
fi
if [ -z "$app" ] || [ -z "$gateway" ] || [ -z "$out" ]; then
  echo "usage: $0 (--build DIR | --app FILE --gateway FILE) --out DIR [--limit S] [CASE...]" >&2
  exit 2
fi
for file in "$app" "$gateway"; do
  if [ ! -x "$file" ]; then
    echo "proxy-rows: no program at $file" >&2
    exit 1
  fi
done
mkdir -p "$out" && out="$(cd "$out" && pwd)"

prefix="$out/prefix"
mkdir -p "$prefix/bin" "$prefix/share/velk-diags"
cp "$app" "$prefix/bin/velk-diags"
cp "$gateway" "$prefix/share/velk-diags/velk-gateway"

hosts="velk.ai www.velk.ai api.openai.com openrouter.ai api.liveavatar.com app.liveavatar.com"
names="IP:127.0.0.1"
for host in $hosts; do names="$names,DNS:$host"; done
if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/origin-key.pem" -out "$out/origin-cert.pem" -days 1 \
  -subj "/CN=VELK Test Authority" -addext "subjectAltName=$names" 2>"$out/openssl.log"; then
  echo "proxy-rows: openssl failed: $(tail -1 "$out/openssl.log")" >&2
  exit 1
fi

# The session's environment: the proxy variables of the case only.
clean_env=(env -u http_proxy -u https_proxy -u all_proxy -u no_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY
  -u NO_PROXY)

wanted() {
  [ "${#only[@]}" -eq 0 ] && return 0
  local name
  for name in "${only[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}

table="$out/rows.md"
{
  echo "| case | row | status | ms | detail |"
  echo "|---|---|---|---|---|"
} >"$table"

for c in "${CASES[@]}"; do
  IFS='|' read -r name answer address extra <<<"$c"
  wanted "$name" || continue
  dir="$out/$name"
  rm -rf "$dir"
  arguments=(--prefix "$prefix" --out "$dir" --limit "$limit")
  if [ "$answer" != - ]; then
    arguments+=(--recording-proxy "$PORT" --proxy-answer "$answer")
    for argument in $extra; do
      if [ "$argument" = origin ]; then
        arguments+=(--proxy-arg --origin-cert --proxy-arg "$out/origin-cert.pem" --proxy-arg --origin-key
          --proxy-arg "$out/origin-key.pem" --trust-certificate "$out/origin-cert.pem")
      else
        arguments+=(--proxy-arg "$argument")
      fi
    done
  fi
  variables=()
  [ "$address" != - ] && variables=("http_proxy=$address" "https_proxy=$address")
  echo "$(date +%T) $name: waiting for the session lock" >&2
  # The lock the end-to-end tests take: one session at a time on this machine.
  flock "$lock" "${clean_env[@]}" "${variables[@]}" "$session" "${arguments[@]}" >"$out/$name.log" 2>&1
  status=$?
  echo "$(date +%T) $name: session ended ($status), Run All $(cat "$dir/wall-ms" 2>/dev/null || echo ?) ms" >&2
  for row in "${ROWS[@]}"; do
    line="$(grep -F "| $row | " "$dir/report.md" 2>/dev/null | head -1)"
    if [ -z "$line" ]; then
      echo "| $name | $row | (no report) | | |" >>"$table"
    else
      # "| id | status | ms | detail |" as the report writes it.
      echo "| $name | ${line#| }" >>"$table"
    fi
  done
  wall="$(cat "$dir/wall-ms" 2>/dev/null)" peak="$(cat "$dir/peak-rss-kb" 2>/dev/null)"
  echo "| $name | (Run All) | exit $status | $wall | app peak RSS $peak kB |" >>"$table"
done
cat "$table"
