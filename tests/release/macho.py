"""What the macOS release test reads from a Mach-O file, without Apple's
tools: the minimum macOS version, the libraries it loads and the rpaths it
searches, its exported symbols, and its code signature, whose page hashes
are checked against the file's bytes."""
import hashlib
import struct

MH_MAGIC_64 = 0xFEEDFACF
CPU_ARM64 = 0x0100000C
CPU_X86_64 = 0x01000007

LC_REQ_DYLD = 0x80000000
LC_LOAD_DYLIB = 0xC
LC_ID_DYLIB = 0xD
LC_LOAD_WEAK_DYLIB = 0x18 | LC_REQ_DYLD
LC_REEXPORT_DYLIB = 0x1F | LC_REQ_DYLD
LC_LAZY_LOAD_DYLIB = 0x20
LC_LOAD_UPWARD_DYLIB = 0x23 | LC_REQ_DYLD
LC_RPATH = 0x1C | LC_REQ_DYLD
LC_CODE_SIGNATURE = 0x1D
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD
LC_DYLD_EXPORTS_TRIE = 0x33 | LC_REQ_DYLD
PLATFORM_MACOS = 1

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_HASHTYPE_SHA256 = 2
CS_RUNTIME = 0x10000
CS_ADHOC = 0x2

DYLIB_COMMANDS = (LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB)


def is_macho(data):
    return len(data) >= 4 and struct.unpack_from("<I", data, 0)[0] == MH_MAGIC_64


def _version(packed):
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return (major, minor, patch)


def _string_at(data, start, end):
    return data[start:end].split(b"\0", 1)[0].decode()


class MachO:
    def __init__(self, data):
        if not is_macho(data):
            raise ValueError("not a 64-bit Mach-O file")
        self.data = data
        _, self.cpu, _, self.filetype, ncmds, _, self.flags, _ = struct.unpack_from("<IiiIIIII", data, 0)
        self.commands = []
        offset = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, offset)
            self.commands.append((cmd, offset, size))
            offset += size

    def _each(self, wanted):
        return [(offset, size) for cmd, offset, size in self.commands if cmd in wanted]

    def minimum_macos(self):
        """The oldest macOS the file asks for, as (major, minor, patch)."""
        for offset, _ in self._each((LC_BUILD_VERSION,)):
            platform, minos = struct.unpack_from("<II", self.data, offset + 8)
            if platform == PLATFORM_MACOS:
                return _version(minos)
        for offset, _ in self._each((LC_VERSION_MIN_MACOSX,)):
            return _version(struct.unpack_from("<I", self.data, offset + 8)[0])
        return None

    def libraries(self):
        """The install names of every library the file loads."""
        found = []
        for cmd, offset, size in self.commands:
            if cmd in DYLIB_COMMANDS:
                name = struct.unpack_from("<I", self.data, offset + 8)[0]
                found.append(_string_at(self.data, offset + name, offset + size))
        return found

    def install_name(self):
        for offset, size in self._each((LC_ID_DYLIB,)):
            name = struct.unpack_from("<I", self.data, offset + 8)[0]
            return _string_at(self.data, offset + name, offset + size)
        return None

    def rpaths(self):
        found = []
        for offset, size in self._each((LC_RPATH,)):
            path = struct.unpack_from("<I", self.data, offset + 8)[0]
            found.append(_string_at(self.data, offset + path, offset + size))
        return found

    def exports(self):
        """Every symbol name in the export trie."""
        trie = None
        for offset, _ in self._each((LC_DYLD_EXPORTS_TRIE,)):
            trie = struct.unpack_from("<II", self.data, offset + 8)
        for offset, _ in self._each((LC_DYLD_INFO_ONLY,)):
            export_off, export_size = struct.unpack_from("<II", self.data, offset + 40)
            if export_size:
                trie = (export_off, export_size)
        if trie is None:
            return set()
        start, size = trie
        blob = self.data[start:start + size]

        def uleb(at):
            value, shift = 0, 0
            while True:
                byte = blob[at]
                at += 1
                value |= (byte & 0x7F) << shift
                shift += 7
                if byte < 0x80:
                    return value, at

        names, stack, seen = set(), [(0, b"")], set()
        while stack:
            node, prefix = stack.pop()
            if node in seen or node >= len(blob):
                continue
            seen.add(node)
            terminal, at = uleb(node)
            if terminal:
                names.add(prefix.decode())
            at += terminal
            children = blob[at]
            at += 1
            for _ in range(children):
                end = blob.index(b"\0", at)
                label = blob[at:end]
                child, at = uleb(end + 1)
                stack.append((child, prefix + label))
        return names

    def signature(self):
        """(data offset, size) of the code signature, or None."""
        for offset, _ in self._each((LC_CODE_SIGNATURE,)):
            return struct.unpack_from("<II", self.data, offset + 8)
        return None

    def code_directories(self):
        """Each CodeDirectory of the signature as a dict."""
        where = self.signature()
        if where is None:
            return []
        start, _ = where
        magic, _, count = struct.unpack_from(">III", self.data, start)
        if magic != CSMAGIC_EMBEDDED_SIGNATURE:
            raise ValueError("the code signature is no embedded signature")
        found = []
        for i in range(count):
            _, blob = struct.unpack_from(">II", self.data, start + 12 + 8 * i)
            at = start + blob
            if struct.unpack_from(">I", self.data, at)[0] != CSMAGIC_CODEDIRECTORY:
                continue
            (_, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit, hash_size,
             hash_type, platform, page_size) = struct.unpack_from(">IIIIIIIIIBBBB", self.data, at)
            found.append({
                "at": at, "version": version, "flags": flags, "hash_offset": hash_offset,
                "identifier": _string_at(self.data, at + ident_offset, at + length),
                "special_slots": n_special, "code_slots": n_code, "code_limit": code_limit,
                "hash_size": hash_size, "hash_type": hash_type, "page_size": 1 << page_size if page_size else 0,
            })
        return found


def signature_faults(data):
    """What is wrong with the file's code signature: an empty list when every
    page hash of its SHA-256 CodeDirectory matches the bytes it covers."""
    macho = MachO(data)
    directories = macho.code_directories()
    if not directories:
        return ["no code signature"]
    faults = []
    sha256 = [d for d in directories if d["hash_type"] == CS_HASHTYPE_SHA256]
    if not sha256:
        return ["no SHA-256 code directory"]
    for d in sha256:
        if d["hash_size"] != 32:
            faults.append(f"hash size {d['hash_size']}")
            continue
        if d["code_limit"] != macho.signature()[0]:
            faults.append(f"the signature covers {d['code_limit']} bytes, not the {macho.signature()[0]} before it")
        page = d["page_size"]
        pages = (d["code_limit"] + page - 1) // page if page else 1
        if pages != d["code_slots"]:
            faults.append(f"{d['code_slots']} page hashes for {pages} pages")
        for i in range(min(pages, d["code_slots"])):
            begin = i * page
            end = min(begin + page, d["code_limit"]) if page else d["code_limit"]
            want = data[d["at"] + d["hash_offset"] + 32 * i:d["at"] + d["hash_offset"] + 32 * (i + 1)]
            if hashlib.sha256(data[begin:end]).digest() != want:
                faults.append(f"page {i} (bytes {begin}-{end}) does not match its hash")
    return faults
