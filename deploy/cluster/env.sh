# Shared settings of the cluster scripts: where the cluster lives and which loopback ports it
# takes. Override by exporting them before up.sh, down.sh or test.sh.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
STATE=${CLUSTER_STATE:-/tmp/ferrobin-cluster}
BIN=${FERROBIN_BIN:-$ROOT/build/ferrobin}
CLI=${FERROBIN_CLI:-$ROOT/build/ferrobin-cli}
BALANCER_PORT=${BALANCER_PORT:-19500}
INSTANCE_PORTS=(19501 19502 19503)
API_KEY=cluster-test-key
VOLUME=ferrobin-cluster
UPLOADS=$STATE/volume/uploads
