# Sourced by the project's commands: installs Debian packages that are missing. Root runs apt-get
# directly; anyone else needs sudo.
vlt_apt_install() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# nftables: the hostile suite's packet-loss and reset rules inside its own network namespace.
# liburing-dev: the io_uring backend of the completion layer.
vlt_install_build_deps() {
  vlt_apt_install build-essential cmake libgtest-dev nftables liburing-dev
}

# The 32-bit Windows cross build: Debian's mingw-w64 i686 compilers, and Wine with its 32-bit
# part (an i386 package, so the architecture is added first when it is missing); llvm for
# llvm-dlltool, which writes the zip's import library for MSVC, and clang and lld, which build
# the package test's host as MSVC would.
vlt_install_mingw_deps() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo dpkg --add-architecture i386
  fi
  vlt_apt_install g++-mingw-w64-i686 wine wine32:i386 llvm clang lld
}

# The fuzz preset: clang with its libFuzzer and sanitizer runtimes.
vlt_install_fuzz_deps() {
  vlt_apt_install clang libclang-rt-14-dev
}
