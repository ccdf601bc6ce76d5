#!/usr/bin/env bash
# DDS bridge across a real network interface: two network namespaces joined by a veth pair
# (10.213.7.1 and 10.213.7.2, removed afterwards). Runs 64 channels at 50 kHz from one side to
# the other, then raw UDP over the same path for comparison. Needs root (ip netns).
# Usage: bench/dds/run_veth.sh [SECONDS] (default 10), from the build's bench folder or the root.
set -euo pipefail
seconds=${1:-10}
here=$(cd "$(dirname "$0")" && pwd)
bench=${DDS_BENCH:-$here/../../build/bench/dds_bench}
[ -x "$bench" ] || { echo "run_veth: build the default preset first ($bench missing)" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ] || ! ip netns add lyrdds-probe 2>/dev/null; then
  echo "run_veth: network namespaces cannot be made here (needs root); skipped" >&2
  exit 0
fi
ip netns del lyrdds-probe
a=lyrdds-a; b=lyrdds-b
cleanup() { ip netns del $a 2>/dev/null || true; ip netns del $b 2>/dev/null || true; rm -f "$cfg_a" "$cfg_b"; }
cfg_a=$(mktemp --suffix=.xml); cfg_b=$(mktemp --suffix=.xml)
trap cleanup EXIT
ip netns add $a; ip netns add $b
ip link add veth-lyr-a type veth peer name veth-lyr-b
ip link set veth-lyr-a netns $a; ip link set veth-lyr-b netns $b
ip -n $a addr add 10.213.7.1/24 dev veth-lyr-a; ip -n $b addr add 10.213.7.2/24 dev veth-lyr-b
ip -n $a link set veth-lyr-a up; ip -n $b link set veth-lyr-b up
ip -n $a link set lo up; ip -n $b link set lo up
for side in a b; do
  if [ $side = a ]; then dev=veth-lyr-a; peer=10.213.7.2; cfg=$cfg_a; else dev=veth-lyr-b; peer=10.213.7.1; cfg=$cfg_b; fi
  cat > "$cfg" <<XML
<CycloneDDS xmlns="https://cdds.io/config"><Domain Id="any">
  <General><Interfaces><NetworkInterface name="$dev"/></Interfaces><AllowMulticast>false</AllowMulticast></General>
  <Discovery><ParticipantIndex>auto</ParticipantIndex><Peers><Peer address="$peer"/></Peers></Discovery>
  <Internal><SocketReceiveBufferSize min="8MB"/></Internal>
</Domain></CycloneDDS>
XML
done
echo "== DDS: 64 channels x 50 kHz for $seconds s, $a -> $b over veth"
CYCLONEDDS_URI=file://$cfg_b ip netns exec $b "$bench" import 64 $((seconds + 6)) &
imp=$!
CYCLONEDDS_URI=file://$cfg_a ip netns exec $a "$bench" export 64 50000 "$seconds"
wait $imp
echo "== raw UDP over the same path for $seconds s"
ip netns exec $b "$bench" udp-recv 17400 $((seconds + 1)) &
rcv=$!
sleep 0.3
ip netns exec $a "$bench" udp-send 10.213.7.2 17400 "$seconds"
wait $rcv

# Two lyrserver processes, one per namespace: 64 generator channels at 50 kHz exported by one
# and imported by the other; CPU of both servers over the run and the importer's loss count.
server=${LYRSERVER:-$here/../../build/bin/lyrserver}
if [ -x "$server" ]; then
  dir=$(mktemp -d)
  config=""
  for c in $(seq 0 63); do config+="C$c rate=50000 units=V source=sine($((c + 1)),1);"; done
  echo "== lyrserver: 64 channels x 50 kHz exported from $a, imported in $b, for $seconds s"
  CYCLONEDDS_URI=file://$cfg_a ip netns exec $a "$server" --socket "$dir/a.sock" --name rigA -c "$config" \
      --dds-export 'C*' >/dev/null &
  sa=$!
  CYCLONEDDS_URI=file://$cfg_b ip netns exec $b "$server" --socket "$dir/b.sock" --name desk \
      -c "L rate=50000 source=const(0)" --dds-import 'C*' >/dev/null &
  sb=$!
  sleep 3
  ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  pa=$(pgrep -P $sa lyrserver || echo $sa); pb=$(pgrep -P $sb lyrserver || echo $sb)
  a0=$(ticks "$pa"); b0=$(ticks "$pb")
  sleep "$seconds"
  a1=$(ticks "$pa"); b1=$(ticks "$pb")
  hz=$(getconf CLK_TCK)
  awk -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v hz="$hz" -v s="$seconds" \
      'BEGIN { printf "exporting server %.1f %% of one core, importing server %.1f %%\n", 100*a/hz/s, 100*b/hz/s }'
  "$server" status --socket "$dir/b.sock" | grep -E 'dds import|clients|time'
  kill $sa $sb 2>/dev/null || true
  wait $sa $sb 2>/dev/null || true
  rm -rf "$dir"
fi
