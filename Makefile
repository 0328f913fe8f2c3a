# make        builds the board's program, the host tools and the tests
# make test   runs every test, in the host build and in the sanitizer build
# make demo   dry-runs an update of the sample image on the simulated board
# make install  installs flashup, sample-payloads, the board's program and the man page under PREFIX
# make deb      builds a Debian package of the same (build/flashup_VERSION_ARCH.deb)
# make fuzz   fuzzes the image reader and the dry run (clang; FUZZ_SECONDS per target, default 180)

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps host arm sanitize test demo install deb fuzz clean

all: host arm

deps:
	@scripts/install-deps

arm: deps
	cmake --preset arm >/dev/null
	cmake --build --preset arm -j $(JOBS)

host: deps arm
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

sanitize: deps arm
	cmake --preset host-sanitize >/dev/null
	cmake --build --preset host-sanitize -j $(JOBS)

test: host sanitize
	ctest --preset host
	ctest --preset host-sanitize

demo: host
	@scripts/demo

install: host
	cmake --install build/host --prefix "$(PREFIX)"

deb: host
	rm -f build/flashup_*.deb
	cd build/host && cpack -G DEB -B "$(CURDIR)/build/package" >/dev/null
	mv build/package/flashup_*.deb build/
	@ls build/flashup_*.deb

fuzz: deps
	JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf build
