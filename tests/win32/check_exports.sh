#!/usr/bin/env bash
# The plug-in DLL as the agent expects it: a 32-bit x86 image whose export table holds
# exactly the five entry points by their plain names, each a stdcall function (its object
# code names it with its argument bytes, which the export table leaves out), and which
# imports the agent's three libraries by the names the agent ships them under.
#   check_exports.sh OBJDUMP NM DLL PLUGIN_OBJECTS_ARCHIVE
set -euo pipefail
objdump=$1 nm=$2 dll=$3 objects=$4
fail() { echo "check_exports: $*" >&2; exit 1; }

header=$("$objdump" -f "$dll")
grep -q 'file format pei-i386' <<<"$header" || fail "not a 32-bit PE image: $header"
grep -q 'architecture: i386' <<<"$header" || fail "not for i386: $header"
private=$("$objdump" -p "$dll")
grep -qE '^Magic[[:space:]]+010b' <<<"$private" || fail "not a PE32 optional header"

exports=$(printf '%s\n' "$private" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  awk '/^[[:space:]]+\[ *[0-9]+\]/ {print $NF}' | sort | tr '\n' ' ')
want="vtplHeartbeat vtplInit vtplInit2 vtplSetConfig vtplUninstall "
[ "$exports" = "$want" ] || fail "exports are [$exports], want [$want]"

symbols=$("$nm" "$objects" 2>/dev/null | awk '$2 == "T" {print $3}' | sort -u)
for s in _vtplInit@12 _vtplInit2@0 _vtplHeartbeat@0 _vtplSetConfig@20 _vtplUninstall@4; do
  grep -qxF "$s" <<<"$symbols" || fail "no stdcall $s among the plug-in's functions"
done
imports=$(awk '/DLL Name:/ {print $3}' <<<"$private" | sort | tr '\n' ' ')
for lib in Quillfern.dll VTXDataCenter.dll SorrelNetStat.dll; do
  grep -qw -- "$lib" <<<"$imports" || fail "does not import $lib (imports: $imports)"
done
if grep -qiE '(^| )lib(quillfern|vtxdatacenter|sorrelnetstat)\.dll' <<<"$imports"; then
  fail "imports a library under a name the agent does not ship (imports: $imports)"
fi
echo "check_exports: $dll imports $imports"
echo "check_exports: $dll exports exactly: $exports(stdcall, i386)"
