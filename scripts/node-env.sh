# Sourced by scripts/setup, scripts/run and scripts/test, with `root` set: the Node.js the web
# interface's tools run on. A system Node.js 20 or later is used as it is. An older one
# (Debian 12 ships 18) is passed over for the Node.js that scripts/setup installs into .node/
# of the project, from the npm registry's node-linux-<arch> package at the version below.

velarion_node_version=20.20.2
velarion_node_dir="$root/.node"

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
