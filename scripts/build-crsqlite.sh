#!/usr/bin/env bash
# Builds the cr-sqlite loadable extension (crsqlite.so) offline from the
# source that the npm package @vlcn.io/crsqlite ships. Rust crates come from
# Debian's packaged registry (/usr/share/cargo/registry), the SQLite bindings
# from Debian's bindgen, and the compiler is the machine's stable rustc with
# RUSTC_BOOTSTRAP=1 (the source asks for a nightly of its day).
# Called by scripts/setup.sh with the checked tarball.
#
# The library is cached outside the tree, keyed by the tarball's digest, this
# script's digest and the compiler's version, so the build runs once per
# machine; it is then copied into the tree's `.deps/lib`. Work trees that run
# this at the same time wait for each other.
#
# Usage: build-crsqlite.sh TARBALL CACHE_DIR DEPS_DIR
set -euo pipefail

TGZ=$1 CACHE=$2 DEPS=$3
log() { printf '[setup] %s\n' "$*" >&2; }

rustc_version="$(rustc --version 2>/dev/null)" || { log "cr-sqlite needs rustc and cargo (not found)"; exit 1; }
key="$({ openssl dgst -sha256 "$TGZ" "$0" | sed 's/.*= //'; echo "$rustc_version"; } | openssl dgst -sha256 | sed 's/.*= //' | cut -c1-16)"
out="$CACHE/crsqlite/$key"
work="$out.work"
mkdir -p "$CACHE/crsqlite"
exec 9>"$CACHE/crsqlite/.lock"
flock 9

if [ ! -f "$out/.complete" ]; then
  log "building cr-sqlite from $(basename "$TGZ") (once per machine)"
  started=$SECONDS
  rm -rf "$work" "$out"
  mkdir -p "$work/pkg"
  tar -xzf "$TGZ" -C "$work/pkg" --strip-components=1
  R="$work/pkg/rs"
  (
    set -e
    # Crate versions relaxed to Debian bookworm's, and no lock or toolchain
    # pins: Debian's registry is the only source.
    sed -i 's/^num-derive = "0.4.1"/num-derive = "0.3"/' "$R/core/Cargo.toml" "$R/sqlite-rs-embedded/sqlite_nostd/Cargo.toml"
    sed -i 's/^bytes = { version = "1.5"/bytes = { version = "1.2"/; s/^num-traits = { version = "0.2.17"/num-traits = { version = "0.2.15"/' \
      "$R/core/Cargo.toml" "$R/sqlite-rs-embedded/sqlite_nostd/Cargo.toml"
    find "$R" \( -name Cargo.lock -o -name rust-toolchain.toml -o -name rust-toolchain \) -delete
    # Feature gates that today's compiler has removed or made stable.
    sed -i '/#!\[feature(concat_idents)\]/d' "$R/sqlite-rs-embedded/sqlite3_capi/src/lib.rs"
    sed -i '/#!\[feature(error_in_core)\]/d' "$R/sqlite-rs-embedded/sqlite_nostd/src/lib.rs"
    # The one-argument crsql_as_crr('t') hands the schema name "main" to a
    # C-string reader without its terminating NUL: terminate it.
    sed -i 's/("main", args\[0\].text())/("main\\0", args[0].text())/' "$R/core/src/lib.rs"
    grep -q '"main\\0", args' "$R/core/src/lib.rs"
    # A refused crsql_as_crr copies its error message into the result and
    # never frees it: free it after the copy.
    sed -i 's/        sqlite::result_error(ctx, err_msg, -1);/        sqlite::result_error(ctx, err_msg, -1);\n        sqlite::free(err_msg as *mut c_void);/' \
      "$R/core/src/lib.rs"
    grep -q 'sqlite::free(err_msg as \*mut c_void);' "$R/core/src/lib.rs"
    # Bindings generated once by the bindgen program instead of the crate.
    C="$R/sqlite-rs-embedded/sqlite3_capi"
    (cd "$C" && bindgen wrapper.h --use-core --ctypes-prefix ::core::ffi -o bindings.rs -- -fvisibility=default)
    sed -i '/^\[build-dependencies\]/,/^$/d' "$C/Cargo.toml"
    cat >"$C/build.rs" <<'RS'
fn main() {
    let out = std::path::PathBuf::from(std::env::var("OUT_DIR").unwrap());
    std::fs::copy("bindings.rs", out.join("bindings.rs")).unwrap();
    println!("cargo:rerun-if-changed=bindings.rs");
}
RS
    mkdir -p "$R/bundle_static/.cargo"
    cat >"$R/bundle_static/.cargo/config.toml" <<'TOML'
[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "/usr/share/cargo/registry"
TOML
    (cd "$R/bundle_static" && CARGO_HOME="$PWD/cargo-home" CRSQLITE_COMMIT_SHA=npm-0.16.3 RUSTUP_TOOLCHAIN=stable \
      RUSTC_BOOTSTRAP=1 cargo build --offline --release --features loadable_extension)
    gcc -O2 -std=c99 -fPIC -shared -Wall -I"$work/pkg/src" -I"$work/pkg/src/sqlite" \
      "$work/pkg/src/crsqlite.c" "$work/pkg/src/changes-vtab.c" "$work/pkg/src/ext-data.c" \
      "$R/bundle_static/target/release/libcrsql_bundle_static.a" -o "$work/crsqlite.so"
  ) >"$work/build.log" 2>&1 || { log "the cr-sqlite build failed:"; tail -30 "$work/build.log" >&2; exit 1; }
  mkdir -p "$out"
  install -m 0755 "$work/crsqlite.so" "$out/crsqlite.so"
  rm -rf "$work"
  touch "$out/.complete"
  log "cr-sqlite built in $((SECONDS - started)) s into $out"
fi

cmp -s "$out/crsqlite.so" "$DEPS/lib/crsqlite.so" 2>/dev/null || install -D -m 0755 "$out/crsqlite.so" "$DEPS/lib/crsqlite.so"
