#!/usr/bin/env bash
# The S3 front against the native routes, one server, same file (1 GiB by default):
#  - PutObject through a presigned URL with `curl -T` against the native single PUT with `curl -T`
#    (the S3 front takes the object's MD5 for its ETag in the same pass: its cost shows as server
#    CPU per GiB);
#  - `aws s3 cp` (Debian's aws-cli, its default 8 MiB parts, 10 at a time, each body's SHA-256
#    signed and checked), and the same with payload signing off in its profile (UNSIGNED-PAYLOAD,
#    as it always does over HTTPS), and with its CRT transfer client (`preferred_transfer_client =
#    crt`: parts sent from C, many at a time, unsigned), against `ferrobin-cli put --parallel 4`.
#    Debian's awscrt 0.16 connects to port 80 whatever port the endpoint names: the CRT runs only
#    with PS3=80 (the S3 front on port 80, when it is free).
# Rounds alternate which goes first; each run starts after `sync`. The server's peak resident
# memory is printed at the end.
source "$(dirname "$0")/lib.sh"
PF=19750
PS3=${PS3:-19751}
SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-4}
AWS=/usr/bin/aws
[ -x "$AWS" ] || { echo "skipped: awscli is not installed"; exit 0; }
SRC=/dev/shm/ferrobin-bench-s3
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
trap 'rm -f "$SRC" /dev/shm/.ferrobin-bench-s3.*.ferrobin-journal; cleanup' EXIT
start_ferrobin_s3 $PF $PS3 $(((SIZE_MB + 1) << 20))
export AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=$S3_SECRET AWS_DEFAULT_REGION=us-east-1 \
  AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
Q=$(sign '{"Key":"native.bin"}')
printf '[default]\ns3 =\n  payload_signing_enabled = false\n' > "$WORK/aws-unsigned"
printf '[default]\ns3 =\n  preferred_transfer_client = crt\n' > "$WORK/aws-crt"
presigned() {
  /usr/bin/python3 - "$PS3" <<'PY'
import sys, boto3
from botocore.config import Config
s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{sys.argv[1]}", region_name="us-east-1",
                  config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
print(s3.generate_presigned_url("put_object", Params={"Bucket": "uploads", "Key": "presigned.bin"},
                                ExpiresIn=3600))
PY
}
URL=$(presigned)
run() {
  sync
  case $1 in
    native) native_t+=" $(timed_client "native PUT, curl -T" curl -s -f -o /dev/null -T "$SRC" \
      "http://127.0.0.1:$PF/upload?$Q")" ;;
    presigned) pre_t+=" $(timed_client "presigned PutObject, curl -T" curl -s -f -o /dev/null -T "$SRC" \
      "$URL")" ;;
    aws) aws_t+=" $(timed_client "aws s3 cp" "$AWS" --endpoint-url "http://127.0.0.1:$PS3" s3 cp \
      --only-show-errors "$SRC" s3://uploads/aws.bin)" ;;
    unsigned) uns_t+=" $(AWS_CONFIG_FILE=$WORK/aws-unsigned timed_client "aws s3 cp, unsigned payload" \
      "$AWS" --endpoint-url "http://127.0.0.1:$PS3" s3 cp --only-show-errors "$SRC" \
      s3://uploads/unsigned.bin)" ;;
    crt) [ "$PS3" = 80 ] || return 0
      crt_t+=" $(AWS_CONFIG_FILE=$WORK/aws-crt timed_client "aws s3 cp, crt transfer client" \
      "$AWS" --endpoint-url "http://127.0.0.1:$PS3" s3 cp --only-show-errors "$SRC" \
      s3://uploads/crt.bin)" ;;
    cli) cli_t+=" $(FERROBIN_URL=http://127.0.0.1:$PF FERROBIN_API_KEY=bench \
      timed_client "ferrobin-cli put -p 4" "$ROOT/$BUILD/ferrobin-cli" put "$SRC" cli.bin --parallel 4 \
      --quiet)" ;;
  esac
}
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  if [ $((round % 2)) -eq 1 ]; then
    run native; run presigned; run cli; run aws; run unsigned; run crt
  else
    run crt; run unsigned; run aws; run cli; run presigned; run native
  fi
done 2>&1
for key in native presigned aws unsigned cli ${crt_t:+crt}; do
  cmp -s "$SRC" "$WORK/f/uploads/$key.bin" || echo "MISMATCH: $key.bin differs from the source"
done
echo "server peak RSS: $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$FERROBIN_PID/status")"
n=$(median $native_t) p=$(median $pre_t) a=$(median $aws_t) w=$(median $uns_t) c=$(median $cli_t)
[ -n "${crt_t:-}" ] && python3 -c "print(f'aws s3 cp with the CRT transfer client / ferrobin-cli put {$c/$(median $crt_t):.2f}x')"
python3 -c "print(f'medians: native PUT {$n:.2f} s, presigned PutObject {$p:.2f} s, aws s3 cp {$a:.2f} s, unsigned {$w:.2f} s, ferrobin-cli put {$c:.2f} s')"
python3 -c "print(f'throughput: presigned PutObject / native PUT {$n/$p:.2f}x, aws s3 cp / ferrobin-cli put {$c/$a:.2f}x (unsigned payload {$c/$w:.2f}x)')"
