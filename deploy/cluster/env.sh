# Shared settings of the cluster scripts: where the cluster lives and which loopback ports it
# takes. Override by exporting them before up.sh, down.sh or test.sh.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
STATE=${CLUSTER_STATE:-/tmp/ferrobin-cluster}
BIN=${FERROBIN_BIN:-$ROOT/build/ferrobin}
CLI=${FERROBIN_CLI:-$ROOT/build/ferrobin-cli}
BALANCER_PORT=${BALANCER_PORT:-19500}
INSTANCE_PORTS=(19501 19502 19503)
# The S3 front: the balancer's port for it, and each instance's.
BALANCER_S3_PORT=${BALANCER_S3_PORT:-19510}
INSTANCE_S3_PORTS=(19511 19512 19513)
S3_ACCESS_KEY=AKIDFERROBINCLUSTER
S3_SECRET=cluster-test-s3-secret
API_KEY=cluster-test-key
VOLUME=ferrobin-cluster
UPLOADS=$STATE/volume/uploads
