"""Reads and stamps the few fields of a Windows PE file that the release needs: the COFF time
stamp, the imported DLLs (ordinary and delay-loaded) and the version resource's text.

Standard library only; used by scripts/release.py and tests/release/check_release.py.
"""
import struct

IMPORT_DIRECTORY = 1
DELAY_IMPORT_DIRECTORY = 13


class PeError(Exception):
    pass


class PeFile:
    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:2] != b"MZ":
            raise PeError("no MZ header")
        self.pe_offset = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[self.pe_offset:self.pe_offset + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        coff = self.pe_offset + 4
        (self.machine, sections, _, _, _, optional_size, _) = struct.unpack_from(
            "<HHIIIHH", self.data, coff)
        self.optional = coff + 20
        magic = struct.unpack_from("<H", self.data, self.optional)[0]
        if magic == 0x20B:
            directories = self.optional + 112
        elif magic == 0x10B:
            directories = self.optional + 96
        else:
            raise PeError(f"unknown optional header magic {magic:#x}")
        count = struct.unpack_from("<I", self.data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", self.data, directories + 8 * i)
                            for i in range(count)]
        table = self.optional + optional_size
        self.sections = []
        for i in range(sections):
            name, vsize, rva, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", self.data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"), rva,
                                  max(vsize, raw_size), raw_offset, raw_size))

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    @property
    def time_stamp(self):
        return struct.unpack_from("<I", self.data, self.pe_offset + 8)[0]

    def set_time_stamp(self, seconds):
        struct.pack_into("<I", self.data, self.pe_offset + 8, seconds & 0xFFFFFFFF)

    def offset(self, rva):
        for _, start, size, raw_offset, raw_size in self.sections:
            if start <= rva < start + size and rva - start < raw_size:
                return raw_offset + rva - start
        raise PeError(f"RVA {rva:#x} is in no section")

    def _string(self, rva):
        at = self.offset(rva)
        end = self.data.index(b"\0", at)
        return self.data[at:end].decode("ascii")

    def imported_dlls(self):
        """Names of every DLL the file imports, ordinary imports first, as written."""
        names = []
        for index, entry_size, name_field in ((IMPORT_DIRECTORY, 20, 12),
                                              (DELAY_IMPORT_DIRECTORY, 32, 4)):
            if index >= len(self.directories):
                continue
            rva, size = self.directories[index]
            if rva == 0 or size == 0:
                continue
            at = self.offset(rva)
            while True:
                entry = self.data[at:at + entry_size]
                if len(entry) < entry_size or not any(entry):
                    break
                names.append(self._string(struct.unpack_from("<I", entry, name_field)[0]))
                at += entry_size
        return names

    def version_strings(self):
        """The StringFileInfo values of the version resource, found by their UTF-16 keys."""
        found = {}
        for key in ("FileVersion", "ProductVersion", "ProductName", "CompanyName"):
            marker = key.encode("utf-16-le") + b"\0\0"
            at = self.data.find(marker)
            if at < 0:
                continue
            at += len(marker)
            at += (-at) % 4  # the value starts on a 32-bit boundary
            end = at
            while self.data[end:end + 2] != b"\0\0":
                end += 2
            found[key] = self.data[at:end].decode("utf-16-le")
        return found

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.data)
