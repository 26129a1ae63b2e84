#!/bin/sh
# Regenerates the admission fixtures: real files made with ffmpeg, cut to
# their first 1,024 bytes (admission reads only the head of a file).
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src="-f lavfi -i testsrc=size=64x48:rate=1:duration=1"
make() { out=$1; shift; ffmpeg -loglevel error -y $src "$@" "$tmp/$out"; head -c 1024 "$tmp/$out" > "$out"; }
make video_isom.mp4 -pix_fmt yuv420p
make video_mp42.mp4 -pix_fmt yuv420p -brand mp42
make video.mov -pix_fmt yuv420p
make video.m4v -pix_fmt yuv420p -f ipod
make video.3gp -pix_fmt yuv420p -vcodec mpeg4
make video.avi -pix_fmt yuv420p -vcodec mpeg4
make video.mkv -pix_fmt yuv420p
make video.webm -pix_fmt yuv420p -vcodec libvpx
make video_188.mts -pix_fmt yuv420p -f mpegts
make video_192.m2ts -pix_fmt yuv420p -f mpegts -mpegts_m2ts_mode 1
make photo.jpg -frames:v 1
make photo.png -frames:v 1
make photo.webp -frames:v 1
make photo.tiff -frames:v 1
