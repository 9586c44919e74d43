#!/usr/bin/env bash
# Verifies the systemd unit with systemd-analyze inside a scratch root that holds the daemon at the
# unit's ExecStart path and the few targets the unit's default dependencies name, so the result
# depends neither on the units of this machine nor on a running systemd.
set -euo pipefail
unit=$1
daemon=$2
man_dir=$3
drop_in=${4:-}
documents=("${@:5}")

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -n "$exec_start" ] || { echo "$unit has no ExecStart"; exit 1; }
install -D -m 0755 "$daemon" "$root$exec_start"
# The other commands the unit runs, from this machine.
for command in $(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\([^ ]*\).*/\1/p' "$unit"); do
  if [ "$command" != "$exec_start" ]; then
    install -D -m 0755 "$command" "$root$command"
  fi
done
install -D -m 0644 "$unit" "$root/lib/systemd/system/$(basename "$unit")"
for target in sysinit basic shutdown network multi-user; do
  printf '[Unit]\nDescription=%s\n' "$target" >"$root/lib/systemd/system/$target.target"
done

# systemd-analyze reports unknown or malformed settings without failing: any output fails.
if ! output=$(systemd-analyze verify --man=no --root="$root" "$(basename "$unit")" 2>&1) || [ -n "$output" ]; then
  echo "$output"
  echo "systemd-analyze verify rejects $unit"
  exit 1
fi

# The drop-in that adds the metrics endpoint (examples/monitoring/metrics.conf, which README and
# orvand(8) show) is accepted with the unit; the same drop-in without its empty ExecStart= is
# refused, as systemd refuses it.
if [ -n "$drop_in" ]; then
  install -D -m 0644 "$drop_in" "$root/etc/systemd/system/$(basename "$unit").d/metrics.conf"
  if ! output=$(systemd-analyze verify --man=no --root="$root" "$(basename "$unit")" 2>&1) || [ -n "$output" ]; then
    echo "$output"
    echo "systemd-analyze verify rejects $unit with the drop-in $drop_in"
    exit 1
  fi
  grep -vx 'ExecStart=' "$drop_in" >"$root/etc/systemd/system/$(basename "$unit").d/metrics.conf"
  output=$(systemd-analyze verify --man=no --root="$root" "$(basename "$unit")" 2>&1) || true
  grep -q "more than one ExecStart=" <<<"$output" ||
    { echo "$output"; echo "the drop-in without its empty ExecStart= was not refused"; exit 1; }
  rm -r "$root/etc/systemd/system/$(basename "$unit").d"
  # Each of its settings appears in the documents that show it.
  for document in "${documents[@]}"; do
    while read -r line; do
      case $line in ''|'#'*) continue ;; esac
      text=$line
      # The manual page escapes its hyphens.
      case $document in *.8) text=${line//-/\\-} ;; esac
      grep -qxF -- "$text" <(sed 's/^ *//' "$document") || { echo "$document does not show the drop-in line '$line'"; exit 1; }
    done <"$drop_in"
  done
fi

# The manual pages it points to are the ones we ship.
for page in $(sed -n 's/^Documentation=//p' "$unit"); do
  case $page in
    man:*) name=${page#man:}; file="$man_dir/${name%(*}.$(echo "$name" | sed 's/.*(\(.\))/\1/')"
           [ -f "$file" ] || { echo "$unit names $page, which is not in $man_dir"; exit 1; } ;;
  esac
done

# The daemon writes its client cache into its configuration directory: the unit must let it.
conf_dir=$(sed -n 's/^ExecStart=.* -d \([^ ]*\).*/\1/p' "$unit")
[ -n "$conf_dir" ] || { echo "ExecStart names no configuration directory"; exit 1; }
grep -q "^ReadWritePaths=.*$conf_dir\\( \\|$\\)" "$unit" || { echo "$conf_dir is not writable under the unit"; exit 1; }
user=$(sed -n 's/^User=//p' "$unit")
[ -n "$user" ] && [ "$user" != root ] || { echo "the unit runs the daemon as root"; exit 1; }
# SIGTERM ends the daemon with status 1, which is how it stops: not a failure under systemd. SIGHUP
# re-reads the clients file: that is the reload.
grep -qx 'SuccessExitStatus=1' "$unit" || { echo "systemctl stop would leave the unit failed"; exit 1; }
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || { echo "the unit has no reload by SIGHUP"; exit 1; }
# The sandbox as systemd rates it (0 to 10 shown, 0 to 100 here): at most 2.0, "OK".
if ! output=$(systemd-analyze security --offline=yes --threshold=20 --root="$root" "$(basename "$unit")" 2>&1); then
  echo "$output"
  echo "systemd-analyze security rates $unit above 2.0"
  exit 1
fi
echo "$unit verified"
