#!/usr/bin/env bash
# Checks the include graph of src/: a file includes only its own layer and the layers below it,
#   platform < common < frame < tcp < tls < http;  frame < udp < arq
# (http stands on tcp and tls; udp on frame; arq on udp), and nothing above src/platform includes a
# Linux or POSIX system header: those belong to the platform layer alone.
#   scripts/check-layers.sh [SRC_DIR]     exit status 1 when a rule is broken, with each offence listed
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}

# The layers each folder may include (its own first). The public headers count as layers too:
# tarnwell/WinTypes.h is the platform's public face, Tarnwell.h the frame's.
allowed() {
  case "$1" in
    platform) echo "platform" ;;
    common) echo "common platform" ;;
    frame) echo "frame common platform" ;;
    tcp) echo "tcp frame common platform" ;;
    tls) echo "tls tcp frame common platform" ;;
    udp) echo "udp frame common platform" ;;
    arq) echo "arq udp frame common platform" ;;
    http) echo "http tls tcp frame common platform" ;;
    *) echo "" ;;
  esac
}

# Linux and POSIX headers (by folder, or by name at the top level) that only src/platform may include.
system_header='^(sys|linux|asm|asm-generic|bits|netinet|netinet6|arpa|net|netpacket|scsi)/|^(unistd|fcntl|sched|pthread|poll|netdb|malloc|alloca|iconv|dlfcn|ifaddrs|semaphore|dirent|termios|spawn|syslog|pwd|grp|endian|byteswap|execinfo|features|aio|mqueue|resolv|elf|link|utmp|wait|libgen|fnmatch|glob|sysexits|err|error|mntent|paths|shadow|ucontext)\.h$'

status=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  layer=${rel%%/*}
  [ "$layer" = "$rel" ] && continue  # files at the top of src/ (the export map) include nothing
  ok=$(allowed "$layer")
  if [ -z "$ok" ]; then
    echo "$rel: folder '$layer' is not a known layer (add it to scripts/check-layers.sh)"
    status=1
    continue
  fi
  while IFS=: read -r line inc; do
    target=""
    case "$inc" in
      '"'*)
        name=${inc#\"}
        name=${name%\"}
        case "$name" in
          Tarnwell.h) target=frame ;;
          tarnwell/*) target=platform ;;
          */*) target=${name%%/*} ;;
          *) target=$layer ;;  # a header beside the file
        esac
        case " $ok " in
          *" $target "*) ;;
          *)
            echo "$rel:$line: the $layer layer includes \"$name\" from the $target layer, which it does not stand on"
            status=1
            ;;
        esac
        ;;
      '<'*)
        name=${inc#<}
        name=${name%>}
        if [ "$layer" != platform ] && [[ "$name" =~ $system_header ]]; then
          echo "$rel:$line: the $layer layer includes the system header <$name>; only src/platform may"
          status=1
        fi
        ;;
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$file" |
    sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*([<"][^>"]+[>"]).*/\1:\2/')
done < <(find "$src" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.inl' \) -print0 | sort -z)

if [ "$status" -eq 0 ]; then echo "check-layers: every include in $src keeps to its layer"; fi
exit "$status"
