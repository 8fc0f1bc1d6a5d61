#!/usr/bin/env bash
# Checks what the built shared library carries and what it runs when loaded,
# for the ELF library of a Linux build and for the DLL of a Windows build.
#
# 1. Every operation of every exported class is defined in the library's
#    dynamic symbol table (nm -D -C --defined-only) or, for a DLL, its export
#    table (objdump -p), virtual destructors, vtables and typeinfo included,
#    so that clients link against the library rather than against copies
#    inlined from the headers.
# 2. Nothing of ours leaks: no symbol from busport::detail or an anonymous
#    namespace, none of the sibling libraries' classes (they live in their own
#    libraries), and no symbol of our own outside the exported classes.
#    Symbols of Boost and the standard library (exception types, error
#    categories, shared-pointer bases) are theirs and are left alone.
# 3. Loading and unloading run none of our code: no dynamic initialiser or
#    finaliser of a global object (_GLOBAL__sub_I_ / _GLOBAL__sub_D_), no
#    thread_local needing construction (TLS init functions), and the
#    .init_array / .fini_array hold only the toolchain's own frame_dummy and
#    __do_global_dtors_aux. Sanitizer builds add their own module
#    constructors (_sub_I_00099_*, which register instrumented globals); those
#    are accepted there and only there. A DLL's entry routine, DllMain, calls
#    nothing and returns TRUE.
#
# The lists below are libbusport's. Another library names its own in a file
# (SYMBOLS): its exported operations, one a line as the lists below spell
# them, a line "classes: A B" naming its exported classes and a line
# "no-vtable: B" those without virtual operations; '#' starts a comment. Its
# symbols must then be exactly those listed, so that a nested private class
# of an exported one cannot slip out with it.
#
# Usage: check-symbols.sh NM OBJDUMP LIBRARY [SANITIZE] [SYMBOLS]
set -euo pipefail

nm_tool=$1
objdump_tool=$2
library=$3
sanitize=${4:-}
symbols_file=${5:-}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Demangled names, with the long spellings of std::string and MessageCallback
# shortened and ABI tags dropped, so that the lists below stay readable.
normalise() {
  sed -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' \
      -e 's/boost::function<void (boost::shared_ptr<LocalMessage>)>/MessageCallback/g' \
      -e 's/\[abi:cxx11\]//g'
}

# The exported names: a DLL lists them in its export table, mangled and
# without the underscore that the target's symbols otherwise carry (hence
# -n), an ELF library in its dynamic symbol table.
format=$("$objdump_tool" -f "$library" | sed -n 's/.*file format //p')
case $format in
  pe*)
    demangler=${nm_tool%nm}c++filt
    exported() {
      "$objdump_tool" -p "$library" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
        "$demangler" -n
    }
    ;;
  *) exported() { "$nm_tool" -D -C --defined-only "$library" | cut -d' ' -f3-; } ;;
esac
dynamic=$(exported | normalise | sort -u)
if [ -z "$dynamic" ]; then
  fail "no dynamic symbols read from $library"
fi

# --- 1. the exported operations -------------------------------------------
expected=$(cat <<'EOF'
IBusport::~IBusport()
vtable for IBusport
typeinfo for IBusport
DispatcherBusport::DispatcherBusport()
DispatcherBusport::DispatcherBusport(DispatcherBusport const&)
DispatcherBusport::operator=(DispatcherBusport const&)
DispatcherBusport::~DispatcherBusport()
DispatcherBusport::registerCallback(MessageCallback, MessageAddress const&)
DispatcherBusport::unregisterCallbacks(MessageAddress const&)
DispatcherBusport::clearRegistrations()
DispatcherBusport::send(boost::shared_ptr<LocalMessage>)
DispatcherBusport::sendAndWait(boost::shared_ptr<LocalMessage>, int, BusportStatus&)
DispatcherBusport::receiveMessage(boost::shared_ptr<LocalMessage>)
non-virtual thunk to DispatcherBusport::receiveMessage(boost::shared_ptr<LocalMessage>)
non-virtual thunk to DispatcherBusport::~DispatcherBusport()
vtable for DispatcherBusport
typeinfo for DispatcherBusport
IMessageSink::IMessageSink()
IMessageSink::IMessageSink(IMessageSink const&)
IMessageSink::operator=(IMessageSink const&)
IMessageSink::~IMessageSink()
vtable for IMessageSink
typeinfo for IMessageSink
ChannelRegistration::ChannelRegistration()
ChannelRegistration::ChannelRegistration(ChannelRegistration const&)
ChannelRegistration::operator=(ChannelRegistration const&)
ChannelRegistration::~ChannelRegistration()
ChannelRegistration::registerCB(MessageAddress const&, MessageCallback)
ChannelRegistration::executeRegisteredCBs(boost::shared_ptr<LocalMessage>)
ChannelRegistration::unregisterCBs(MessageAddress const&)
ChannelRegistration::unregisterAll()
MessageAddress::MessageAddress(std::string const&, std::string const&)
MessageAddress::MessageAddress(MessageAddress const&)
MessageAddress::operator=(MessageAddress const&)
MessageAddress::~MessageAddress()
MessageAddress::getTopic() const
MessageAddress::getMsgType() const
MessageAddress::operator==(MessageAddress const&) const
MessageAddress::operator<(MessageAddress const&) const
MessageHandler::MessageHandler()
MessageHandler::~MessageHandler()
MessageHandler::NO_TIMEOUT
MessageHandler::receiveMessage(boost::shared_ptr<LocalMessage>)
MessageHandler::waitForResponse(int)
vtable for MessageHandler
typeinfo for MessageHandler
DispatcherHelper::sendMessage(std::string const&, std::string const&, boost::shared_ptr<ISerializable>, UUId)
DispatcherHelper::sendAndWait(boost::shared_ptr<LocalMessage>, int)
DispatcherHelper::sendAndWait(std::string const&, std::string const&, boost::shared_ptr<ISerializable>, int, UUId)
DispatcherHelper::sendMsgAndWait(boost::shared_ptr<LocalMessage>, int)
DispatcherHelper::buildMessage(std::string const&, std::string const&, boost::shared_ptr<ISerializable>, UUId)
DispatcherHelper::operator=(DispatcherHelper const&)
NoWaitPublish::NoWaitPublish()
NoWaitPublish::~NoWaitPublish()
NoWaitPublish::active()
StatusReportPayload::StatusReportPayload()
StatusReportPayload::StatusReportPayload(int, std::string const&)
StatusReportPayload::StatusReportPayload(StatusReportPayload const&)
StatusReportPayload::operator=(StatusReportPayload const&)
StatusReportPayload::~StatusReportPayload()
StatusReportPayload::getSerializableType() const
StatusReportPayload::getCode() const
StatusReportPayload::setCode(int)
StatusReportPayload::getMessage() const
StatusReportPayload::setMessage(std::string const&)
vtable for StatusReportPayload
typeinfo for StatusReportPayload
LUMirror::LUMirror()
LUMirror::LUMirror(std::string const&, std::string const&)
LUMirror::LUMirror(LUMirror const&)
LUMirror::operator=(LUMirror const&)
LUMirror::~LUMirror()
LUMirror::getFirst() const
LUMirror::getSecond() const
LUMirror::setFirst(std::string const&)
LUMirror::setSecond(std::string const&)
LUMirror::operator==(LUMirror const&) const
LUMirror::operator!=(LUMirror const&) const
vtable for LUMirror
typeinfo for LUMirror
UnencodedString::UnencodedString()
UnencodedString::UnencodedString(std::string const&)
UnencodedString::UnencodedString(UnencodedString const&)
UnencodedString::operator=(UnencodedString const&)
UnencodedString::~UnencodedString()
UnencodedString::getText() const
EOF
)
without_vtable='UnencodedString ChannelRegistration MessageAddress DispatcherHelper NoWaitPublish'
ours='IBusport|DispatcherBusport|IMessageSink|ChannelRegistration|MessageAddress|MessageHandler|DispatcherHelper|NoWaitPublish|StatusReportPayload|LUMirror|UnencodedString'
if [ -n "$symbols_file" ]; then
  expected=$(grep -v -e '^#' -e '^classes:' -e '^no-vtable:' -e '^$' "$symbols_file")
  ours=$(sed -n 's/^classes: *//p' "$symbols_file" | tr ' ' '|')
  without_vtable=$(sed -n 's/^no-vtable: *//p' "$symbols_file")
fi

while IFS= read -r symbol; do
  if ! grep -qxF -- "$symbol" <<<"$dynamic"; then
    fail "not exported: $symbol"
  fi
done <<<"$expected"

# Classes without virtual operations have no vtable to export.
for class in $without_vtable; do
  if grep -qxF "vtable for $class" <<<"$dynamic"; then
    fail "unexpected vtable for $class"
  fi
done

# --- 2. nothing else of ours ------------------------------------------------
siblings='MessageDispatcher|LocalMessage|CommonMessageProperties|ISerializable|UUId|Logger'
if [ -n "$symbols_file" ]; then
  # A stand-in's own classes are not its siblings' (MessageDispatcher lives
  # in the dispatcher stand-in).
  siblings=$(tr '|' '\n' <<<"$siblings" | grep -vxE "$ours" | paste -sd'|')
fi
return_word='^[a-z_]+[*&]*[[:space:]](.*)$'
while IFS= read -r symbol; do
  case "$symbol" in
    *busport::detail*|*"(anonymous namespace)"*)
      fail "internal symbol exported: $symbol"
      continue
      ;;
  esac
  # The entity a symbol belongs to: strip the descriptive prefixes that nm
  # puts before vtables, typeinfo, thunks and guard variables.
  entity=$symbol
  if [[ $entity =~ ^(vtable|typeinfo\ name|typeinfo|VTT|construction\ vtable|guard\ variable)\ for\ (.*)$ ]]; then
    entity=${BASH_REMATCH[2]}
  fi
  if [[ $entity =~ ^(non-virtual|virtual)\ thunk\ to\ (.*)$ ]]; then
    entity=${BASH_REMATCH[2]}
  fi
  # Function template instantiations come with their return type first
  # ("void std::...", "char const*& std::..."): drop the plain lower-case
  # words in front.
  while [[ $entity =~ $return_word ]]; do
    entity=${BASH_REMATCH[1]}
  done
  if [[ $entity =~ ^($siblings)(::|$) ]]; then
    fail "sibling library's symbol defined here: $symbol"
  elif [[ $entity =~ ^(boost|std|__gnu_cxx):: ]]; then
    continue  # Boost's and the standard library's own, instantiated here
  elif [[ $entity =~ ^($ours)(::|$) ]]; then
    # A type's name comes with its typeinfo (an ELF library exports both, a
    # DLL neither): listing the typeinfo covers it.
    listed=${symbol/#typeinfo name for /typeinfo for }
    if [ -n "$symbols_file" ] && ! grep -qxF -- "$listed" <<<"$expected"; then
      fail "not in the exported list: $symbol"
    fi
    continue
  elif [[ $symbol =~ ^typeinfo && $entity =~ ^\( ]]; then
    continue  # the typeinfo of a function type, which std::function asks for
  elif [[ $entity =~ ^_[A-Za-z_] && $entity != *::* ]]; then
    continue  # linker and runtime symbols (_init, _fini, __bss_start, ...)
  else
    fail "symbol outside the exported classes: $symbol"
  fi
done <<<"$dynamic"

# --- 3. no code of ours at load, thread start or unload -----------------------
all=$("$nm_tool" -C "$library" 2>/dev/null | cut -d' ' -f3- || true)
if [ -z "$all" ]; then
  fail "no symbol table in $library (stripped?): cannot check for global constructors"
fi
if grep -E '^_GLOBAL__(sub_)?[ID]_' <<<"$all"; then
  fail "the library defines global constructors or destructors (listed above)"
fi
if grep -E '^TLS init function for ' <<<"$all"; then
  fail "a thread_local needs construction (listed above)"
fi

# Every entry of .init_array and .fini_array, as a symbol name. The pointers
# are stored in the file (the dynamic relocations carry the same addends), in
# the byte order and width of the target; the text after the two spaces
# that end the hex columns is objdump's ASCII rendering.
entries_of() {
  local section=$1
  "$objdump_tool" -s -j "$section" "$library" 2>/dev/null | awk '/^ [0-9a-f]+ / { sub(/  .*$/, ""); for (i = 2; i <= NF; i++) printf "%s", $i } END { print "" }' |
    fold -w 16 |
    while read -r word; do
      # little-endian 64-bit: reverse the byte pairs
      address=$(sed -E 's/(..)(..)(..)(..)(..)(..)(..)(..)/\8\7\6\5\4\3\2\1/' <<<"$word" | sed -E 's/^0+//')
      "$nm_tool" "$library" | awk -v a="$address" '{ s = $1; sub(/^0+/, "", s); if (s == a) { print $3; exit } }'
    done
}
if "$objdump_tool" -f "$library" | grep -q 'elf64-x86-64'; then
  allowed='frame_dummy|__do_global_dtors_aux'
  if [ -n "$sanitize" ]; then
    allowed="$allowed|_sub_[ID]_00099_[0-9]+"
  fi
  for section in .init_array .fini_array; do
    while IFS= read -r entry; do
      [ -z "$entry" ] && continue
      if ! grep -qxE "$allowed" <<<"$entry"; then
        fail "$section runs $entry at load or unload"
      fi
    done < <(entries_of "$section")
  done
fi

# A DLL's entry routine (the stdcall DllMain@12 that the C runtime's entry
# calls) sets the result to TRUE and returns, calling nothing: its body up
# to the first return, as objdump disassembles it.
if [[ $format == pe* ]]; then
  body=$("$objdump_tool" -d --no-show-raw-insn --disassemble=_DllMain@12 "$library" |
         awk '/<_DllMain@12>:/ { inside = 1; next } inside && NF > 1 { sub(/^[^\t]*\t/, ""); print; if ($0 ~ /^ret/) exit }')
  if [ -z "$body" ]; then
    fail "no DllMain in $library"
  elif grep -qE '^(call|jmp|j[a-z]+ )' <<<"$body" || ! grep -qE '^mov +\$0x1,%eax$' <<<"$body" ||
       ! grep -qE '^ret +\$0xc$' <<<"$body"; then
    fail "DllMain does more than return TRUE:"$'\n'"$body"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures symbol check(s) failed for $library" >&2
  exit 1
fi
echo "symbols of $library: all exported operations present, nothing internal, no load-time code"
