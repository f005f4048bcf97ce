#!/usr/bin/env bash
# Rebuilds token.runtime.hex (the deployed bytecode of Token.sol, lower-case hex without
# a prefix) with the pinned solc-js from the npm registry, installed into a git-ignored
# cache folder. Run it after changing Token.sol and commit the new hex.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
version=0.8.24
cache=$root/.cache/solc-$version
if [[ ! -f $cache/node_modules/solc/package.json ]]; then
  mkdir -p "$cache"
  npm install --prefix "$cache" --no-save --no-audit --no-fund "solc@$version" >/dev/null
fi
NODE_PATH=$cache/node_modules node - "$here/Token.sol" "$here/token.runtime.hex" <<'JS'
const fs = require('fs');
const solc = require('solc');
const [source, out] = process.argv.slice(2);
const input = {
  language: 'Solidity',
  sources: {'Token.sol': {content: fs.readFileSync(source, 'utf8')}},
  settings: {
    optimizer: {enabled: true, runs: 200},
    evmVersion: 'paris',
    outputSelection: {'*': {'*': ['evm.deployedBytecode.object']}},
  },
};
const output = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (output.errors || []).filter((e) => e.severity === 'error');
if (errors.length) {
  for (const e of errors) console.error(e.formattedMessage);
  process.exit(1);
}
const hex = output.contracts['Token.sol'].Token.evm.deployedBytecode.object;
fs.writeFileSync(out, hex + '\n');
console.log(`token.runtime.hex: ${hex.length / 2} bytes (solc ${solc.version()})`);
JS
