#!/usr/bin/env bash
# scripts/bootstrap against fake apt-get, dpkg-query, systemctl, service and sudo on PATH, with a
# fake apt folder and policy-rc.d: what it installs per purpose, that no service is touched, that
# the refusing policy is in place while apt installs and the host's own is back afterwards (also
# when the install fails), and that the deb-src entry takes its mirror from the apt sources.
set -euo pipefail

bootstrap=$(cd "$(dirname "$0")/../.." && pwd)/scripts/bootstrap
work=$(mktemp -d "${TMPDIR:-/tmp}/pellox-bootstrap-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
fails=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    fails=$((fails + 1))
  fi
}

bin=$work/bin
mkdir -p "$bin"
# Every call of a fake is a line of calls.log.
for tool in systemctl service invoke-rc.d deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"$FAKE_LOG"\n' "$tool" >"$bin/$tool"
done
cat >"$bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
# Installed: every package but those in FAKE_MISSING; each asked name is logged.
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
for p; do :; done
echo "dpkg-query $p" >>"$FAKE_LOG"
for m in $FAKE_MISSING; do [ "$m" = "$p" ] && exit 1; done
printf 'install ok installed'
EOF
# An install logs whether the policy refuses (as invoke-rc.d asks it: "<service> <action>").
cat >"$bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
case " $* " in
  *" install "*)
    if [ -x "$FAKE_POLICY" ]; then
      "$FAKE_POLICY" postgresql start
      echo "policy answers $?" >>"$FAKE_LOG"
    else
      echo "policy absent" >>"$FAKE_LOG"
    fi
    exit "${FAKE_INSTALL_STATUS:-0}"
    ;;
esac
EOF
chmod +x "$bin"/*

# A host whose release comes from one mirror and its security updates from another.
apt=$work/apt
mkdir -p "$apt/sources.list.d"
echo "deb http://security.mirror.test/debian-security $codename-security main" >"$apt/sources.list"
printf 'Types: deb\nURIs: http://mirror.test/debian/\nSuites: %s %s-updates\nComponents: main\nSigned-By: %s\n' \
  "$codename" "$codename" /usr/share/keyrings/debian-archive-keyring.gpg >"$apt/sources.list.d/debian.sources"
host_policy='#!/bin/sh
# the host'"'"'s own
exit 0'

run() {  # run PURPOSE... with FAKE_* set by the caller; the status in $status
  : >"$work/calls.log"
  status=0
  PATH="$bin:$PATH" FAKE_LOG="$work/calls.log" FAKE_POLICY="$work/policy-rc.d" PELLOX_APT_DIR="$apt" \
    PELLOX_POLICY_RC_D="$work/policy-rc.d" "$bootstrap" "$@" >"$work/out.log" 2>&1 || status=$?
}
logged() { grep -qxF "$1" "$work/calls.log"; }
asked() { grep -qx "dpkg-query $1" "$work/calls.log"; }
no_service_action() { ! grep -qE '^(systemctl|service|invoke-rc.d|deb-systemd-invoke) ' "$work/calls.log"; }

# 1. One package of the Windows purpose missing, a policy of the host's own in place.
printf '%s\n' "$host_policy" >"$work/policy-rc.d"
chmod 755 "$work/policy-rc.d"
FAKE_MISSING=wine64 run windows
check "windows: exit 0 ($(cat "$work/out.log"))" [ "$status" -eq 0 ]
check "windows: only the missing package installed" logged "apt-get install -y -qq --no-install-recommends wine64"
check "windows: the policy refused while apt installed" logged "policy answers 101"
check "windows: no service action" no_service_action
check "windows: the host's policy is back" [ "$(cat "$work/policy-rc.d")" = "$host_policy" ]
check "windows: nothing left aside" [ ! -e "$work/policy-rc.d.pellox-saved" ]
check "windows: deb-src from the host's mirror" grep -qx 'URIs: http://mirror.test/debian' \
  "$apt/sources.list.d/pellox-deb-src.sources"
check "windows: deb-src suites" grep -qx "Suites: $codename $codename-updates" \
  "$apt/sources.list.d/pellox-deb-src.sources"

# 2. Nothing missing and a deb-src entry present: dpkg-query alone.
FAKE_MISSING="" run windows
check "present: exit 0" [ "$status" -eq 0 ]
check "present: no apt-get" bash -c "! grep -q '^apt-get' '$work/calls.log'"

# 3. The release purpose asks only for the build tools and the libraries the executable links.
FAKE_MISSING="" run release
check "release: the compiler" asked build-essential
check "release: a linked library" asked libpq-dev
for p in wine64 postgresql mariadb-server libgtest-dev clang; do check "release: not $p" bash -c "! grep -qx 'dpkg-query $p' '$work/calls.log'"; done
FAKE_MISSING="" run test
check "test: the database servers" asked postgresql
check "test: no wine" bash -c "! grep -qx 'dpkg-query wine64' '$work/calls.log'"
FAKE_MISSING="" run fuzz
check "fuzz: clang" asked clang
check "fuzz: no database server" bash -c "! grep -qx 'dpkg-query postgresql' '$work/calls.log'"

# 4. The install fails on a host without a policy of its own: none is left behind.
rm -f "$work/policy-rc.d"
FAKE_MISSING=postgresql FAKE_INSTALL_STATUS=100 run test
check "failed install: the status is not 0" [ "$status" -ne 0 ]
check "failed install: the policy refused while apt installed" logged "policy answers 101"
check "failed install: no policy left" [ ! -e "$work/policy-rc.d" ]
check "failed install: no service action" no_service_action

# 5. A run cut short left its policy and the host's aside: the next run puts the host's back.
printf '%s\n' "$host_policy" >"$work/policy-rc.d.pellox-saved"
printf '#!/bin/sh\n# pellox-connect bootstrap: no service starts while it installs\nexit 101\n' >"$work/policy-rc.d"
chmod 755 "$work/policy-rc.d"
FAKE_MISSING=postgresql run test
check "recovered: exit 0" [ "$status" -eq 0 ]
check "recovered: the host's policy is back" [ "$(cat "$work/policy-rc.d")" = "$host_policy" ]
check "recovered: nothing left aside" [ ! -e "$work/policy-rc.d.pellox-saved" ]

check "no purpose: usage" bash -c "! PATH='$bin:$PATH' '$bootstrap' 2>/dev/null"

[ "$fails" -eq 0 ] || exit 1
echo "bootstrap_test: all checks passed"
