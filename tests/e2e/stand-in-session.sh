#!/usr/bin/env bash
# Runs VELK Diags against the stand-in stack, the way a person would: the app
# in its own window, "Run All" through Ctrl+R, the report through
# Ctrl+Shift+C, then Ctrl+Q. Everything happens confined
# (tests/fixtures/confine.sh: private PID, network and mount namespaces), so
# the app may use its fixed ports 8741, 7880 and 8081, its port freeing and
# stray-agent clearing reach only what the session started, no outside host
# can be reached, and nothing the session started outlives it.
#
#   stand-in-session.sh --prefix DIR --out DIR [options]
#
#   --prefix DIR          an install layout holding bin/velk-diags and
#                         share/velk-diags/velk-gateway (the stand-in gateway,
#                         which is also the stand-in voice agent)
#   --out DIR             where the session writes what it saw (below)
#   --watch               use $DISPLAY when it is a local display (its socket
#                         is bound into the confinement) and leave the app
#                         open after the run until its window is closed;
#                         without one, the same as leaving it out
#   --switches-off        turn "Start gateway" and "Start WebRTC" off first
#   --webrtc-off          turn only "Start WebRTC" off first
#   --kill-gateway-during ID
#                         SIGKILL the gateway listening on 8741 while check
#                         ID is running
#   --screenshot FILE     PNG of the window once the run has finished
#   --recording-proxy PORT
#                         run tests/fixtures/proxy/recording-proxy.js on
#                         127.0.0.1:PORT while the run goes on (point the
#                         proxy variables the caller passes at it); what it
#                         received goes to proxy.jsonl
#   --proxy-answer KIND   how the recording proxy answers: 403 (default),
#                         404, 502, 407-close or 407-keep (a proxy that wants a
#                         login), socks5, close (it closes every connection
#                         at once), hang-up or socks5-hang-up (it closes once
#                         it has read the request), tunnel or socks5-tunnel
#                         (it works; see the script)
#   --proxy-arg ARG       one more argument for the recording proxy (say
#                         --connect-delay, then 800); may be given again
#   --trust-certificate FILE
#                         the app also trusts this certificate (PEM), as if
#                         installed on the machine: inside the confinement the
#                         machine's certificate folder /etc/ssl/certs is
#                         covered by a copy of it holding FILE too
#   --sfu-port-held       a plain TCP listener holds the SFU's port 7880 before
#                         the app starts: the gateway finds the SFU reachable,
#                         so the app takes it for a running server and starts
#                         only the voice agent (the test SFU, which loads a
#                         WebRTC stack, is not started)
#   --limit SECONDS       give up on the run after this long (default 300)
#   --quit-during ID      press Ctrl+Q as soon as the report shows check ID
#                         running (or, for a check too quick to be seen
#                         running, finished), then look again 10 s after the
#                         app has ended: quit-check.txt (below)
#
# The test SFU's "livekit-server" wrapper goes first on PATH. Stand-in
# behaviours come from the environment the caller passes (the app hands its
# environment to its children): VELK_STANDIN_AGENT_MODE, VELK_TEST_SFU_MODE,
# VELK_STANDIN_LAUNCH, VELK_STANDIN_LAUNCH_LOG (see tests/fixtures/README.md).
#
# In --out: report.md (the last report copied), app.log (the app's standard
# output and error), home/ (the app's home: secrets file, settings, gateway
# data), wall-ms (Ctrl+R to the finished report), peak-rss-kb (the app's
# VmHWM), seen.txt (command lines of the processes the app started, sampled
# while the run went on), listeners-after.txt (TCP listeners once the run
# had finished),
# leftovers.txt (processes of the session still alive after the app quit;
# they are killed), app-exit (the app's exit status), session.log,
# gateway-trace.log (the stand-in gateway's and voice agent's trace, unless
# the caller names another in VELK_STANDIN_TRACE: requests and room-service
# calls with their times; the test SFU's log, with the room-service calls it
# got and its event-loop stalls, is home/.cache/VELK/logs/livekit-server.log),
# and with --recording-proxy proxy.jsonl (one JSON line per request the proxy got).
# For a session whose X connections fail: app.log also holds the app's X
# connection log (qt.qpa.xcb, each line with its time); with a private
# Xvfb, xvfb.log holds the server's audit of its clients (each connection
# with its process id, and its end) and, where strace can trace,
# xvfb.strace the times of the connections the server accepted and shut
# and of the keymap compiler it runs at the start of every server
# generation (a reset starts a new one).
# With --quit-during, quit-check.txt holds "quit during ID (STATUS)" with the
# status the row showed, "quit at MS" (ms since the epoch), one line "child
# PID alive COMMAND" or "child PID gone (at the quit: COMMAND)" for each
# process the app had started that ran at the quit, as it is 10 s after the
# app ended, and for each service log in
# the app's cache folder (.cache/VELK/logs) "log NAME ticks-after-quit N last
# MS writer PID|none": the tick lines (VELK_STANDIN_TICK_MS) written after the
# quit, the time of the last one and the live process writing to the file.
# Exit status: 0 when the run finished (with --quit-during: when the app quit
# during the run and was looked at again) and the app quit, 1 otherwise.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
confine="$root/tests/fixtures/confine.sh"

prefix="" out="" watch=0 switches_off=0 webrtc_off=0 kill_during="" screenshot="" limit=300 proxy_port="" proxy_answer=403 sfu_held=0
quit_during="" proxy_args=() trusted=""
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --watch) watch=1; shift ;;
    --switches-off) switches_off=1; shift ;;
    --webrtc-off) webrtc_off=1; shift ;;
    --kill-gateway-during) kill_during="$2"; shift 2 ;;
    --screenshot) screenshot="$2"; shift 2 ;;
    --recording-proxy) proxy_port="$2"; shift 2 ;;
    --proxy-answer) proxy_answer="$2"; shift 2 ;;
    --proxy-arg) proxy_args+=("$2"); shift 2 ;;
    --trust-certificate) trusted="$2"; shift 2 ;;
    --sfu-port-held) sfu_held=1; shift ;;
    --limit) limit="$2"; shift 2 ;;
    --quit-during) quit_during="$2"; shift 2 ;;
    *) echo "stand-in-session: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$prefix" ] || [ -z "$out" ]; then
  echo "usage: $0 --prefix DIR --out DIR [--watch] [--switches-off | --webrtc-off] [--kill-gateway-during ID] [--screenshot FILE] [--recording-proxy PORT [--proxy-answer KIND] [--proxy-arg ARG]...] [--trust-certificate FILE] [--sfu-port-held] [--limit S]" >&2
  exit 2
fi
for tool in xdotool xclip Xvfb lsof; do
  if ! command -v "$tool" >/dev/null; then
    echo "stand-in-session: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

if [ "${VELK_CONFINED:-}" != 1 ]; then
  if [ "$watch" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    export VELK_CONFINE_DISPLAY="$DISPLAY"
  fi
  exec "$confine" "$0" "${args[@]}"
fi

prefix="$(cd "$prefix" && pwd)"
mkdir -p "$out" && out="$(cd "$out" && pwd)"
app="$prefix/bin/velk-diags"
if [ ! -x "$app" ]; then
  echo "stand-in-session: no app at $app" >&2
  exit 1
fi

log() { printf '%s %s\n' "$(date +%T.%3N)" "$*" >>"$out/session.log"; }
now_ms() { date +%s%3N; }

# A certificate to trust: OpenSSL (and so the app) looks certificates up in
# /etc/ssl/certs by their subject's hash. The copy covers the folder in this
# confinement's mount namespace only.
if [ -n "$trusted" ]; then
  certs="$out/trusted-certs"
  rm -rf "$certs" && mkdir -p "$certs"
  cp -a /etc/ssl/certs/. "$certs/"
  cp "$trusted" "$certs/velk-session-trusted.pem"
  ln -s velk-session-trusted.pem "$certs/$(openssl x509 -hash -noout -in "$trusted").0"
  mount --bind "$certs" /etc/ssl/certs
  log "trusting $trusted"
fi

# A marker in the app's environment finds every process the session started.
marker="VELK_STAND_IN_SESSION=$$-$(date +%s%N)"
xvfb_pid="" xvfb_job="" app_pid="" window="" proxy_pid=""

marked_pids() {
  grep -lzxF "$marker" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | grep -vx "$$"
}

stop_proxy() {
  [ -n "$proxy_pid" ] || return 0
  kill "$proxy_pid" 2>/dev/null
  wait "$proxy_pid" 2>/dev/null
  proxy_pid=""
}

cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  local pid
  for pid in $(marked_pids); do kill -KILL "$pid" 2>/dev/null; done
  stop_proxy
  stop_xvfb
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# An app that stopped answering must not stall the session: X requests get
# a few seconds each.
x() { timeout 5 "$@"; }

# A home of its own, with fake keys in the secrets file.
home="$out/home"
rm -rf "$home"
mkdir -p "$home/.local/share/VELK"
cat >"$home/.local/share/VELK/.env" <<'EOF'
OPENAI_API_KEY=sk-standin-openai-7Qm2Xv9Lp4Rt8Wz1
OPENROUTER_API_KEY=sk-or-v1-standin-3Hk8Nd5Jc2Fy6Bs0
HEYGEN_API_KEY=standin-heygen-5Vt1Gx7Mq3Pw9Ld4
EOF

# A display: the person's own with --watch, else a private Xvfb. Its socket
# folder is the confinement's own, so it needs no lock file in the machine's
# /tmp. -noreset: the session's X clients (xdotool, xclip, the app) come and
# go, and a server that resets as its last client leaves shuts the
# connections that arrived meanwhile, before their set-up is answered.
start_xvfb() {
  local server=(Xvfb -displayfd 5 -nolock -noreset -audit 4 -screen 0 1280x900x24 -nolisten tcp)
  : >"$out/display"
  exec 5>"$out/display"
  if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    strace --seccomp-bpf -f -qq -tt -e trace=accept,accept4,shutdown,execve -e signal=none \
      -o "$out/xvfb.strace" "${server[@]}" >"$out/xvfb.log" 2>&1 &
  else
    "${server[@]}" >"$out/xvfb.log" 2>&1 &
  fi
  xvfb_job=$!
  xvfb_pid=$xvfb_job
  exec 5>&-
  # The server writes its display number once it accepts connections. On a
  # busy machine that took 9 s; the minute bounds a hang.
  local waited=0
  until [ -s "$out/display" ]; do
    kill -0 "$xvfb_job" 2>/dev/null && [ "$waited" -lt 1200 ] || return 1
    sleep 0.05
    waited=$((waited + 1))
  done
  # Under strace, the server is strace's child.
  xvfb_pid="$(pgrep -x -P "$xvfb_job" Xvfb || echo "$xvfb_job")"
  export DISPLAY=":$(head -1 "$out/display")"
}
stop_xvfb() {
  [ -n "$xvfb_job" ] || return 0
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_job" 2>/dev/null
  xvfb_pid="" xvfb_job=""
}
if [ "$watch" = 1 ] && [ -n "${VELK_CONFINED_DISPLAY:-}" ]; then
  export DISPLAY="$VELK_CONFINED_DISPLAY"
  # The app runs with a home of its own: it finds the display's cookie
  # where the person's own home keeps it.
  if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY="$HOME/.Xauthority"
  fi
  log "display $DISPLAY"
else
  if ! start_xvfb; then
    echo "stand-in-session: Xvfb did not start: $(tail -1 "$out/xvfb.log")" >&2
    exit 1
  fi
  log "Xvfb on $DISPLAY"
  # No one sees a window on a private Xvfb: the app quits when the run is done.
  watch=0
fi

# For an app built with AddressSanitizer: libxkbcommon-x11 (Debian 12) hands
# strndup an atom name without a terminating NUL while Qt connects to the X
# server, and the sanitizer's strndup reads past it.
asan_options="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_strndup=0"

# The SFU port's holder: the stand-in gateway's silent listener, marked as
# the session's own. The app's teardown frees the port and so ends it.
if [ "$sfu_held" = 1 ]; then
  # Started from a subshell: not a job of this shell, which would report its end.
  (env "$marker" "$prefix/share/velk-diags/velk-gateway" --mode silentTcp --port 7880 >"$out/sfu-holder.log" 2>&1 &)
  for _ in $(seq 1200); do lsof -nP -iTCP:7880 -sTCP:LISTEN >/dev/null 2>&1 && break; sleep 0.05; done
  if ! lsof -nP -iTCP:7880 -sTCP:LISTEN >/dev/null 2>&1; then
    echo "stand-in-session: nothing listens on 7880: $(tail -1 "$out/sfu-holder.log")" >&2
    exit 1
  fi
  log "port 7880 held"
fi

# The recording proxy: a process of its own, listening before the app starts.
if [ -n "$proxy_port" ]; then
  rm -f "$out/proxy.jsonl"
  node "$root/tests/fixtures/proxy/recording-proxy.js" --port "$proxy_port" --record "$out/proxy.jsonl" \
    --answer "$proxy_answer" "${proxy_args[@]}" >"$out/proxy.log" 2>&1 &
  proxy_pid=$!
  for _ in $(seq 200); do [ -s "$out/proxy.jsonl" ] && break; sleep 0.05; done
  if [ ! -s "$out/proxy.jsonl" ]; then
    echo "stand-in-session: the recording proxy did not start: $(tail -1 "$out/proxy.log")" >&2
    exit 1
  fi
  log "recording proxy on 127.0.0.1:$proxy_port"
fi

# The app's X connection log goes to app.log, each line with its time.
message_pattern='%{time hh:mm:ss.zzz} %{if-category}%{category}: %{endif}%{message}'
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
  HOME="$home" PATH="$root/tests/fixtures/sfu:$PATH" VELK_STANDIN_SFU_ROOMS=1 ASAN_OPTIONS="$asan_options" \
  VELK_STANDIN_TRACE="${VELK_STANDIN_TRACE:-$out/gateway-trace.log}" \
  QT_QPA_PLATFORM=xcb "$marker" \
  QT_LOGGING_RULES="qt.qpa.xcb*=true${QT_LOGGING_RULES:+;$QT_LOGGING_RULES}" \
  QT_MESSAGE_PATTERN="${QT_MESSAGE_PATTERN:-$message_pattern}" \
  "$app" >"$out/app.log" 2>&1 &
app_pid=$!
log "app pid $app_pid"

for _ in $(seq 200); do
  window="$(x xdotool search --onlyvisible --name '^VELK Diags$' 2>/dev/null | head -1)"
  [ -n "$window" ] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$window" ]; then
  echo "stand-in-session: the app's window did not appear (see $out/app.log)" >&2
  exit 1
fi
# No window manager here: keys go to the window under the pointer.
x xdotool mousemove --window "$window" 20 20
x xdotool windowfocus "$window" 2>/dev/null
sleep 0.3

if [ "$switches_off" = 1 ]; then
  # The window opens with the focus on "Start gateway"; "Start WebRTC" is
  # the next stop of its focus chain.
  x xdotool key space Tab space
  log "switches off"
elif [ "$webrtc_off" = 1 ]; then
  x xdotool key Tab space
  log "WebRTC switch off"
fi

copy_report() {
  x xdotool key ctrl+shift+c
  x xclip -o -selection clipboard >"$out/report.tmp" 2>/dev/null && mv "$out/report.tmp" "$out/report.md"
}
row_status() { sed -n "s/^| $1 | \([a-z]*\) |.*/\1/p" "$out/report.md" 2>/dev/null; }
# Rows still idle in the last report; 0 before a report was copied at all.
idle_rows() {
  if [ -s "$out/report.md" ]; then grep -c '^| [a-z_.]* | idle |' "$out/report.md"; else echo 0; fi
}
finished() {
  [ -s "$out/report.md" ] || return 1
  [ "$(grep -c '^| [a-z_.]* | \(pass\|fail\|skip\) |' "$out/report.md")" -eq 27 ]
}

# --quit-during: Ctrl+Q now; 10 s after the app has ended, what it had
# started and what their logs hold.
quit_and_look_again() {
  local check="$out/quit-check.txt" quit_ms pid children
  # Those running at the quit: one that has already ended (its argument
  # list is gone) and waits to be reaped does not count.
  declare -A was=()
  children=""
  for pid in $(marked_pids); do
    [ "$pid" = "$app_pid" ] && continue
    was[$pid]="$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    [ -n "${was[$pid]}" ] && children="$children $pid"
  done
  quit_ms=$(now_ms)
  x xdotool key ctrl+q
  log "Ctrl+Q during $quit_during ($1)"
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$app_pid" 2>/dev/null; then
    echo "stand-in-session: the app did not quit on Ctrl+Q" >&2
    return 1
  fi
  wait "$app_pid"
  echo $? >"$out/app-exit"
  app_pid=""
  log "app gone $(( $(now_ms) - quit_ms )) ms after Ctrl+Q"
  sleep 10
  {
    echo "quit during $quit_during ($1)"
    echo "quit at $quit_ms"
    for pid in $children; do
      if [ -r "/proc/$pid/cmdline" ] && [ "$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null)" != Z ]; then
        echo "child $pid alive $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      else
        echo "child $pid gone (at the quit: ${was[$pid]:-?})"
      fi
    done
    local file name ticks last writer
    for file in "$home/.cache/VELK/logs/"*.log; do
      [ -e "$file" ] || continue
      name="$(basename "$file")"
      ticks="$(sed -n 's/.* tick [0-9]* at \([0-9]*\) .*/\1/p' "$file" | awk -v q="$quit_ms" '$1 > q' )"
      last="$(printf '%s\n' "$ticks" | tail -1)"
      writer=none
      for pid in $(marked_pids); do
        if [ "$(readlink "/proc/$pid/fd/2" 2>/dev/null)" = "$file" ]; then writer=$pid; break; fi
      done
      echo "log $name ticks-after-quit $(printf '%s\n' "$ticks" | grep -c .) last ${last:-none} writer $writer"
    done
  } >"$check"
  log "looked again 10 s later"
  return 0
}

started=$(now_ms)
x xdotool key ctrl+r
log "Run All"
: >"$out/seen.txt"
done_run=0 killed=0 polls=0
while [ $(( $(now_ms) - started )) -lt $(( limit * 1000 )) ]; do
  sleep 0.05
  kill -0 "$app_pid" 2>/dev/null || break
  copy_report
  if finished; then done_run=1; break; fi
  # A key pressed before the window took the focus is lost: press it again
  # while the run has not begun (Ctrl+R during a run does nothing).
  if [ $(( $(now_ms) - started )) -gt 3000 ] && [ "$(idle_rows)" -ge 26 ]; then
    x xdotool key ctrl+r
    log "Run All again"
    started=$(now_ms)
  fi
  if [ -n "$quit_during" ]; then
    seen_status="$(row_status "$quit_during")"
    if [ -n "$seen_status" ] && [ "$seen_status" != idle ]; then
      quit_and_look_again "$seen_status"
      exit $?
    fi
  fi
  if [ -n "$kill_during" ] && [ "$killed" = 0 ] && [ "$(row_status "$kill_during")" = running ]; then
    gateway="$(lsof -t -nP -iTCP:8741 -sTCP:LISTEN 2>/dev/null | head -1)"
    if [ -n "$gateway" ]; then
      kill -KILL "$gateway"
      log "killed gateway $gateway during $kill_during"
      killed=1
    fi
  fi
  polls=$((polls + 1))
  if [ $((polls % 10)) = 0 ]; then
    for pid in $(marked_pids); do
      [ "$pid" = "$app_pid" ] && continue
      { tr '\0' ' ' <"/proc/$pid/cmdline"; echo; } 2>/dev/null
    done | sort -u - "$out/seen.txt" >"$out/seen.tmp" && mv "$out/seen.tmp" "$out/seen.txt"
  fi
done
echo $(( $(now_ms) - started )) >"$out/wall-ms"
if [ "$done_run" != 1 ]; then
  echo "stand-in-session: the run did not finish within ${limit}s" >&2
fi
log "run finished=$done_run"
# The proxy's work is done; it would otherwise be counted as a listener.
stop_proxy

lsof -nP -iTCP -sTCP:LISTEN >"$out/listeners-after.txt" 2>/dev/null
sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$app_pid/status" >"$out/peak-rss-kb" 2>/dev/null

if [ -n "$screenshot" ]; then
  sleep 0.5 # the last repaint
  x xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$screenshot" 2>/dev/null
  log "screenshot $screenshot"
fi

if [ "$watch" = 1 ]; then
  echo "The run has finished; close the window to end the session."
  wait "$app_pid"
else
  x xdotool key ctrl+q
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
fi
if kill -0 "$app_pid" 2>/dev/null; then
  echo "stand-in-session: the app did not quit on Ctrl+Q" >&2
  kill -KILL "$app_pid"
  echo killed >"$out/app-exit"
  wait "$app_pid" 2>/dev/null
  done_run=0
else
  wait "$app_pid"
  echo $? >"$out/app-exit"
fi
app_pid=""

# What the session started must be gone with the app (the teardown ends the
# children); anything still alive after a grace period is listed and killed.
: >"$out/leftovers.txt"
for _ in $(seq 60); do [ -z "$(marked_pids)" ] && break; sleep 0.1; done
for pid in $(marked_pids); do
  { echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline")"; } 2>/dev/null >>"$out/leftovers.txt"
done

[ "$done_run" = 1 ]
