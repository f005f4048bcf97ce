#!/usr/bin/env bash
# A private anvil node (chain id 1 unless told otherwise) for the Ethereum integration tests.
#
#   anvil.sh start DIR [CHAIN_ID]
#                        installs the pinned anvil if missing, starts it on a free loopback
#                        port (HTTP and WebSocket share it) and on the IPC socket
#                        DIR/anvil.ipc, waits until it answers, mines one block (a node at
#                        height 0 is never selected) and prints the export lines the tests
#                        read; nothing else goes to stdout. CHAIN_ID (default 1) is for
#                        the demo's testnet-style stack
#   anvil.sh stop DIR    stops that node
#
# Everything else it or anvil writes goes to DIR/anvil.log; on failure it shows that
# log's last lines. The first start downloads anvil (tests/support/install-anvil.sh).
set -euo pipefail

cmd=${1:-}
dir=${2:-}
chain_id=${3:-1}
if [[ -z $cmd || -z $dir ]] || ! [[ $chain_id =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 start DIR [CHAIN_ID] | stop DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
dir=$(cd "$dir" && pwd)
logf=$dir/anvil.log
pidf=$dir/anvil.pid
ipc=$dir/anvil.ipc

fail() {
  echo "anvil.sh: $*" >&2
  if [[ -s $logf ]]; then
    echo "--- the last lines of $logf" >&2
    tail -n 30 "$logf" >&2
  fi
  exit 1
}

free_port() {
  node -e 'const s = require("net").createServer();
s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# rpc URL BODY: prints the answer's "result" as JSON; fails on no answer or an error.
rpc() {
  node -e 'const [url, body] = process.argv.slice(1);
const req = require("http").request(url, { method: "POST", timeout: 2000,
  headers: { "Content-Type": "application/json" } }, (res) => {
  let data = ""; res.on("data", (c) => (data += c));
  res.on("end", () => {
    try { const r = JSON.parse(data); if (!("result" in r)) process.exit(1);
      console.log(JSON.stringify(r.result)); } catch (e) { process.exit(1); }
  });
});
req.on("error", () => process.exit(1));
req.on("timeout", () => { req.destroy(); process.exit(1); });
req.end(body);' "$1" "$2"
}

start() {
  local bin port pid url i
  bin=$("$here/../install-anvil.sh") || fail "cannot install anvil"
  : >"$logf"
  for attempt in 1 2 3; do
    port=$(free_port)
    rm -f "$ipc"
    "$bin" --chain-id "$chain_id" --port "$port" --host 127.0.0.1 --ipc "$ipc" >>"$logf" 2>&1 &
    pid=$!
    echo "$pid" >"$pidf"
    url=http://127.0.0.1:$port
    for ((i = 0; i < 150; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      if rpc "$url" '{"jsonrpc":"2.0","id":1,"method":"eth_chainId"}' >/dev/null 2>&1 && [[ -S $ipc ]]; then
        rpc "$url" '{"jsonrpc":"2.0","id":2,"method":"anvil_mine","params":["0x1"]}' >/dev/null ||
          fail "anvil_mine failed"
        echo "export CORVANE_TEST_ANVIL_HTTP=$url"
        echo "export CORVANE_TEST_ANVIL_WS=ws://127.0.0.1:$port"
        echo "export CORVANE_TEST_ANVIL_IPC=$ipc"
        echo "export CORVANE_ANVIL_BIN=$bin"
        return 0
      fi
      sleep 0.2
    done
    # Not up: the port may have been taken in between; try another one.
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "anvil.sh: attempt $attempt on port $port failed" >>"$logf"
  done
  fail "anvil did not start"
}

stop() {
  [[ -f $pidf ]] || return 0
  local pid i
  pid=$(cat "$pidf")
  if kill "$pid" 2>/dev/null; then
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidf" "$ipc"
}

case $cmd in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start DIR [CHAIN_ID] | stop DIR" >&2
    exit 2
    ;;
esac
