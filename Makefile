# Thin wrapper around CMake. `make run` and `make test` are all a new machine needs.
JOBS ?= $(shell nproc)

.PHONY: deps release run test bench fuzz lint clean install package cluster-test

deps:
	@scripts/install-deps.sh

release: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target ferrobin ferrobin-cli example_config

# On a terminal the service runs as a job of its own (bash -m), so that Ctrl-C reaches it alone:
# it stops gently and make, never interrupted, ends quietly with its status.
run: release
	@if [ -t 0 ]; then bash -mc './build/ferrobin; exit $$?'; else exec ./build/ferrobin; fi

# Under /usr like the package, then the package's own set-up: the service's user, its directory
# /var/lib/ferrobin, a generated API key, the unit enabled and started where systemd runs.
install: release
	cmake --install build --prefix /usr
	sh deploy/debian/postinst configure

package: release
	cd build && cpack

# Three instances over one GlusterFS volume behind HAProxy, on this machine (root): see
# deploy/cluster/. `deploy/cluster/up.sh` and `down.sh` start and stop the same cluster by hand.
cluster-test: release
	@scripts/install-deps.sh glusterfs-server glusterfs-client haproxy
	deploy/cluster/test.sh

# The sanitizer build is optimised only as far as debugging allows and keeps line tables only: it
# compiles in 0.6 of the compiler time -O1 takes, the tests run as fast, and the sanitizers' reports
# still name each frame's file and line.
TEST_CXX_FLAGS ?= -Og -g1 -DNDEBUG

# xfsprogs: a test of merging by shared blocks mounts a small XFS image where the machine allows;
# dpkg-dev: the package test builds the .deb with its dependencies found by dpkg-shlibdeps.
# glusterfs and haproxy: the cluster test runs three instances over one volume behind a balancer.
# chromium, its driver and Selenium: the example upload page is tested in a headless browser.
# aws-cli, boto3, s3cmd and rclone: the S3 front is tested with the clients people use.
test: deps
	@scripts/install-deps.sh xfsprogs clang-format dpkg-dev glusterfs-server glusterfs-client haproxy \
		chromium chromium-driver python3-selenium awscli python3-boto3 s3cmd rclone
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROBIN_SANITIZE=ON \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(TEST_CXX_FLAGS)"
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	@scripts/install-deps.sh nginx-light libnginx-mod-http-dav-ext wrk curl xfsprogs
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DFERROBIN_BENCH=ON
	cmake --build build -j $(JOBS)
	bench/run-all.sh build

fuzz:
	@scripts/install-deps.sh clang-14 libclang-rt-14-dev
	fuzz/run.sh $(or $(FUZZ_SECONDS),60)

lint: deps
	@scripts/install-deps.sh clang-tidy
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	scripts/lint.sh build

clean:
	rm -rf build build-test build-fuzz
