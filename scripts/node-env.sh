# The Node.js the web interface's tools run on. Sourced by every script that runs Node
# (scripts/setup, scripts/run, scripts/test, scripts/test-window) with `root` set, and by
# hand in a bash of one's own (`source scripts/node-env.sh` from the repository) before the
# documented npm, npx and node commands. A system Node.js 20 or later is used as it is. An
# older one (Debian 12 ships 18) is passed over for the Node.js that scripts/setup installs
# into .node/ of the project, from the npm registry's node-linux-<arch> package at the
# version below.

velarion_node_version=20.20.2
velarion_node_dir="${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}/.node"

# node_major: the major version of the `node` on PATH; 0 when there is none.
node_major() {
  local major
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null) || major=0
  case "$major" in '' | *[!0-9]*) major=0 ;; esac
  echo "$major"
}

if [ "$(node_major)" -lt 20 ] && [ -x "$velarion_node_dir/node_modules/.bin/node" ]; then
  export PATH="$velarion_node_dir/node_modules/.bin:$PATH"
fi
