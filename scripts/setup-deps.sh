#!/bin/sh
# Installs every Debian package the build, the tests and the client need.
# Idempotent: packages already present are skipped, so a second run is quick.
set -eu

PACKAGES="
cmake ninja-build g++ clang lld pkg-config
libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
libsdl2-dev libx11-dev
libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers spirv-tools
libspirv-cross-c-shared-dev libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
wabt llvm-14-dev binaryen
libimgui-dev
libfreetype-dev fonts-dejavu-core
libstb-dev libtinygltf-dev nlohmann-json3-dev libpng-dev libturbojpeg0-dev
libspdlog-dev libfmt-dev libglm-dev libconcurrentqueue-dev
xvfb xauth xdotool x11-apps x11-xkb-utils imagemagick weston
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "setup-deps: installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >&2
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing >&2
