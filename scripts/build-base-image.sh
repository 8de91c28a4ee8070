#!/usr/bin/env bash
# Builds a local stand-in for the image debian:bookworm-slim from Debian's
# archive, for machines that reach no image registry: a minbase bootstrap of
# bookworm (with its updates and security suites) made by mmdebstrap, with
# documentation, manual pages and locales left out as in the slim image, and
# imported into podman. The image name is the first argument (default
# localhost/debian:bookworm-slim). Does nothing when an image of that name
# made by this version of the script exists, unless REBUILD=1.
#   scripts/build-base-image.sh && podman build --build-arg BASE_IMAGE=localhost/debian:bookworm-slim .
set -euo pipefail
image=${1:-localhost/debian:bookworm-slim}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

recipe=$(sha256sum <"$0" | cut -c1-16)
if [ "${REBUILD:-0}" != 1 ] &&
  [ "$(podman image inspect --format '{{index .Labels "pixtrand.base-recipe"}}' "$image" 2>/dev/null)" = "$recipe" ]; then
  echo "build-base-image: $image exists"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# usr-is-merged instead of usrmerge, as in the slim image: the bootstrap
# satisfies init-system-helpers with usrmerge, which brings Perl (50 MB).
mmdebstrap --variant=minbase --quiet --include=usr-is-merged \
  --customize-hook='chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq purge usrmerge perl perl-modules-5.36 libperl5.36 libfile-find-rule-perl libnumber-compare-perl libtext-glob-perl' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-include=/usr/share/locale/locale.alias' \
  --dpkgopt='path-exclude=/usr/share/lintian/*' \
  --aptopt='APT::Install-Recommends "false"' \
  --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin "$1"/var/log/*.log "$1"/var/log/apt/*' \
  bookworm "$work/base.tar" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" "deb $security bookworm-security main"
podman import --change 'CMD ["bash"]' --change "LABEL pixtrand.base-recipe=$recipe" "$work/base.tar" "$image" >/dev/null
echo "build-base-image: built $image ($(podman image inspect --format '{{.Size}}' "$image") bytes)"
