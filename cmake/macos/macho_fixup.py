#!/usr/bin/env python3
"""Finishes a thin Mach-O executable that zig's linker made, in place:

  python3 cmake/macos/macho_fixup.py FILE

1. Weak binding. zig's linker gives every GOT slot of a weak definition a
   weak-bind entry, also when the definition is hidden (not in the export trie):
   libc++'s own vtables, locale ids and string members, all hidden in zig's
   static libc++. dyld resolves a weak-bind entry by name across every loaded
   image, and a name the program does not export is then found in the system's
   /usr/lib/libc++.1.dylib (which libcurl brings in): the program would use the
   system's std::ostream vtable or locale::id with its own libc++. A hidden
   definition is the program's alone, as Apple's linker has it: its entries are
   dropped (the slot already holds the local address and is rebased); entries
   of exported names stay.
2. The UUID. zig derives it from the whole file, whose symbol table names the
   build's absolute paths, so one commit built in two folders gets two UUIDs.
   It is set to a hash of what the program loads (the segments before __LINKEDIT,
   the load commands but those that place __LINKEDIT's parts, and the dyld
   information), which does not depend on where it was built; the stripped
   program and its dSYM keep it.
3. The ad-hoc code signature is brought up to date: the hashes of the pages
   changed above are computed again (same layout, no time, nothing random).

Fails, leaving FILE as it was, on anything it does not expect.
"""

import hashlib
import struct
import sys
import uuid

MH_MAGIC_64 = 0xFEEDFACF
LC_SEGMENT_64 = 0x19
LC_UUID = 0x1B
LC_CODE_SIGNATURE = 0x1D
LC_DYLD_INFO = 0x22
LC_DYLD_INFO_ONLY = 0x80000022
# What points into __LINKEDIT: symbol tables, signature, function starts, data in code,
# dyld information, exports trie, chained fixups (and the UUID itself).
LINKEDIT_COMMANDS = {0x2, 0xB, LC_UUID, LC_CODE_SIGNATURE, 0x26, 0x29, LC_DYLD_INFO,
                     LC_DYLD_INFO_ONLY, 0x80000033, 0x80000034}
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION = 0x8
# A namespace of our own for the UUID (version 5 over the loaded contents).
UUID_NAMESPACE = uuid.UUID("5d0f6c1e-9a43-4c57-8f0e-2b7a3c4d9e61")


class Unexpected(Exception):
    pass


def uleb(data, i):
    value = shift = 0
    while True:
        if i >= len(data):
            raise Unexpected("truncated ULEB128")
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def sleb(data, i):
    value = shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            if b & 0x40:
                value -= 1 << shift
            return value, i


def enc_uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def enc_sleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        done = (v == 0 and not b & 0x40) or (v == -1 and b & 0x40)
        out.append(b | (0 if done else 0x80))
        if done:
            return bytes(out)


def cstring(data, i):
    end = data.index(b"\0", i)
    return data[i:end].decode(), end + 1


def export_names(trie):
    names = set()
    stack = [(0, "")]
    seen = set()
    while stack:
        off, prefix = stack.pop()
        if off in seen or off >= len(trie):
            raise Unexpected("malformed export trie")
        seen.add(off)
        size, i = uleb(trie, off)
        if size:
            names.add(prefix)
        i += size
        children = trie[i]
        i += 1
        for _ in range(children):
            label, i = cstring(trie, i)
            child, i = uleb(trie, i)
            stack.append((child, prefix + label))
    return names


def weak_binds(data):
    """Entries (symbol, flags, type, addend, segment, offset), and the names marked
    as strong definitions (flag 8 with no bind of their own)."""
    entries, strong = [], []
    sym = flags = None
    typ, addend, seg, off = 1, 0, 0, 0
    i = 0
    while i < len(data):
        op, imm = data[i] & 0xF0, data[i] & 0x0F
        i += 1
        if op == 0x00:  # DONE
            break
        if op == 0x40:  # SET_SYMBOL_TRAILING_FLAGS_IMM
            sym, i = cstring(data, i)
            flags = imm
            if flags & BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION:
                strong.append((sym, flags))
        elif op == 0x50:
            typ = imm
        elif op == 0x60:
            addend, i = sleb(data, i)
        elif op == 0x70:
            seg = imm
            off, i = uleb(data, i)
        elif op == 0x80:
            d, i = uleb(data, i)
            off = (off + d) & 0xFFFFFFFFFFFFFFFF
        elif op == 0x90:
            entries.append((sym, flags, typ, addend, seg, off))
            off += 8
        elif op == 0xA0:
            entries.append((sym, flags, typ, addend, seg, off))
            d, i = uleb(data, i)
            off = (off + 8 + d) & 0xFFFFFFFFFFFFFFFF
        elif op == 0xB0:
            entries.append((sym, flags, typ, addend, seg, off))
            off += 8 + imm * 8
        elif op == 0xC0:
            count, i = uleb(data, i)
            skip, i = uleb(data, i)
            for _ in range(count):
                entries.append((sym, flags, typ, addend, seg, off))
                off += 8 + skip
        else:
            raise Unexpected(f"weak-bind opcode 0x{op:02x}")
    return entries, strong


def rebased(data):
    """The (segment, offset) of every rebased pointer."""
    out = set()
    seg = off = 0
    i = 0
    while i < len(data):
        op, imm = data[i] & 0xF0, data[i] & 0x0F
        i += 1
        if op == 0x00:
            break
        if op == 0x10:
            pass
        elif op == 0x20:
            seg = imm
            off, i = uleb(data, i)
        elif op == 0x30:
            d, i = uleb(data, i)
            off += d
        elif op == 0x40:
            off += imm * 8
        elif op == 0x50:
            for _ in range(imm):
                out.add((seg, off))
                off += 8
        elif op == 0x60:
            n, i = uleb(data, i)
            for _ in range(n):
                out.add((seg, off))
                off += 8
        elif op == 0x70:
            out.add((seg, off))
            d, i = uleb(data, i)
            off += 8 + d
        elif op == 0x80:
            n, i = uleb(data, i)
            skip, i = uleb(data, i)
            for _ in range(n):
                out.add((seg, off))
                off += 8 + skip
        else:
            raise Unexpected(f"rebase opcode 0x{op:02x}")
    return out


def encode_weak_binds(entries, strong):
    out = bytearray()
    for sym, flags in strong:
        out += bytes([0x40 | flags]) + sym.encode() + b"\0"
    for sym, flags, typ, addend, seg, off in entries:
        out += bytes([0x40 | flags]) + sym.encode() + b"\0"
        out += bytes([0x50 | typ, 0x60]) + enc_sleb(addend)
        out += bytes([0x70 | seg]) + enc_uleb(off) + b"\x90"
    return bytes(out + b"\0")


def fixup(buf):
    magic, _, _, filetype, ncmds, sizeofcmds, _ = struct.unpack_from("<7I", buf, 0)
    if magic != MH_MAGIC_64 or filetype != 2:
        raise Unexpected("not a thin 64-bit Mach-O executable")
    cmds = {}
    commands = []
    linkedit = linkedit_cmd = None
    i = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", buf, i)
        if cmd == LC_SEGMENT_64 and buf[i + 8:i + 24].rstrip(b"\0") == b"__LINKEDIT":
            linkedit, linkedit_cmd = struct.unpack_from("<Q", buf, i + 40)[0], i  # fileoff
        cmds.setdefault(cmd, i)
        commands.append((i, size))
        i += size
    dyld = cmds.get(LC_DYLD_INFO_ONLY, cmds.get(LC_DYLD_INFO))
    if dyld is None or LC_UUID not in cmds or linkedit is None:
        raise Unexpected("no dyld information, UUID or __LINKEDIT")
    (rebase_off, rebase_size, _, _, weak_off, weak_size, _, _,
     export_off, export_size) = struct.unpack_from("<10I", buf, dyld + 8)

    # 1. Weak binding: only names the program exports.
    exported = export_names(bytes(buf[export_off:export_off + export_size])) if export_size else set()
    entries, strong = weak_binds(bytes(buf[weak_off:weak_off + weak_size]))
    kept = [e for e in entries if e[0] in exported]
    dropped = [e for e in entries if e[0] not in exported]
    local = rebased(bytes(buf[rebase_off:rebase_off + rebase_size]))
    unrebased = [e[0] for e in dropped if (e[4], e[5]) not in local]
    if unrebased:
        raise Unexpected(f"weak slots of hidden symbols not rebased: {', '.join(unrebased[:5])}")
    if dropped:
        new = encode_weak_binds(kept, [s for s in strong if s[0] in exported])
        if len(new) > weak_size:
            raise Unexpected("the weak-bind information grew")
        buf[weak_off:weak_off + weak_size] = new + bytes(weak_size - len(new))

    # 2. The UUID: of what is loaded, not of the symbol table. The load commands that
    # place or describe __LINKEDIT (whose size follows the symbol table's) are left out;
    # the dyld information they point at is taken in.
    h = hashlib.sha256(buf[:32])
    for off, size in commands:
        cmd = struct.unpack_from("<I", buf, off)[0]
        if cmd in LINKEDIT_COMMANDS or (cmd == LC_SEGMENT_64 and off == linkedit_cmd):
            continue
        h.update(buf[off:off + size])
    h.update(buf[32 + sizeofcmds:linkedit])
    a = struct.unpack_from("<10I", buf, dyld + 8)
    for off, size in zip(a[0::2], a[1::2]):
        h.update(buf[off:off + size])
    uuid_field = cmds[LC_UUID] + 8
    buf[uuid_field:uuid_field + 16] = uuid.uuid5(UUID_NAMESPACE, h.hexdigest()).bytes

    # 3. The ad-hoc signature's page hashes.
    if LC_CODE_SIGNATURE in cmds:
        dataoff, _ = struct.unpack_from("<2I", buf, cmds[LC_CODE_SIGNATURE] + 8)
        smagic, _, count = struct.unpack_from(">3I", buf, dataoff)
        if smagic != CSMAGIC_EMBEDDED_SIGNATURE:
            raise Unexpected("code signature is not an embedded signature")
        for k in range(count):
            _, boff = struct.unpack_from(">2I", buf, dataoff + 12 + 8 * k)
            cd = dataoff + boff
            if struct.unpack_from(">I", buf, cd)[0] != CSMAGIC_CODEDIRECTORY:
                continue
            hash_off, _, _, n_code, code_limit = struct.unpack_from(">IIIII", buf, cd + 16)
            hash_size, hash_type, _, page_shift = struct.unpack_from(">4B", buf, cd + 36)
            algo = {1: "sha1", 2: "sha256"}.get(hash_type)
            if algo is None or code_limit > dataoff:
                raise Unexpected(f"code directory hash type {hash_type}")
            page = 1 << page_shift
            for slot in range(n_code):
                start = slot * page
                digest = hashlib.new(algo, buf[start:min(start + page, code_limit)]).digest()
                at = cd + hash_off + slot * hash_size
                buf[at:at + hash_size] = digest[:hash_size]
    return len(dropped), len(kept)


def main():
    if len(sys.argv) != 2:
        print("usage: macho_fixup.py FILE", file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "rb") as f:
        buf = bytearray(f.read())
    try:
        fixup(buf)
    except (Unexpected, struct.error, ValueError, IndexError) as e:
        print(f"macho_fixup: {path}: {e}", file=sys.stderr)
        return 1
    with open(path, "r+b") as f:
        f.write(buf)
    return 0


if __name__ == "__main__":
    sys.exit(main())
