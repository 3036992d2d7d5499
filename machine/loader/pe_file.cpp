/*
 * Decodes the bytes of a PE32 file into a PeFile: header fields, sections, symbols, relocation
 * addresses and imports. ParsePeFile drives the work, and its helpers read through a Reader that
 * throws LoadError when a read would leave the file. Headers and sections must be decoded first,
 * because the relocation and import tables are found by translating RVAs through the section list.
 * Structure is checked here, while whether an image can be loaded is left to the loader, which
 * also compares the computed checksum.
 */
#include "machine/loader/pe_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kestrel::machine::loader {
namespace {

constexpr std::uint16_t Pe32Magic = 0x10B;
constexpr int DirectoryExport = 0;
constexpr int DirectoryImport = 1;
constexpr int DirectoryBaseRelocation = 5;
constexpr int DirectoryTls = 9;
constexpr unsigned RelocationAbsolute = 0;
constexpr unsigned RelocationHighLow = 3;

// Bounds-checked little-endian reads over the file's bytes.
class Reader {
public:
    Reader(const std::vector<std::uint8_t>& Bytes, const std::string& Name) : Bytes(Bytes), Name(Name) {}

    [[noreturn]] void Fail(const std::string& What) const { throw LoadError(Name + ": " + What); }

    template <typename T>
    T At(std::size_t Offset) const {
        // The offset is compared first so that the subtraction cannot wrap. In a 100-byte file a
        // four-byte read at 96 succeeds and one at 97 fails.
        if (Offset > Bytes.size() || Bytes.size() - Offset < sizeof(T)) Fail("truncated at offset " + Hex(Offset));
        T Value;
        std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
        return Value;
    }

    // Fails if the file ends or Limit characters are collected before a terminating zero, so by
    // default the longest accepted name has 4095 characters.
    std::string String(std::size_t Offset, std::size_t Limit = 4096) const {
        std::string Text;
        for (std::size_t I = Offset; I < Bytes.size() && Text.size() < Limit; ++I) {
            if (Bytes[I] == 0) return Text;
            Text.push_back(static_cast<char>(Bytes[I]));
        }
        Fail("unterminated name at offset " + Hex(Offset));
    }

    static std::string Hex(std::size_t Value) {
        char Text[24];
        std::snprintf(Text, sizeof Text, "0x%zx", Value);
        return Text;
    }

private:
    // Both are references: the vector and the name must outlive the Reader, and a helper may fill
    // other parts of PeFile while reading.
    const std::vector<std::uint8_t>& Bytes;
    const std::string& Name;
};

// Translates an address in the loaded image to its place in the file. With a section at Rva
// 0x1000, RawSize 0x400 and RawOffset 0x600, RVA 0x1010 gives 0x610. RVA 0x1400 has no bytes in
// that section and fails unless another section or the headers hold it. Headers load at the
// image's start, so there the RVA is the offset.
std::size_t FileOffsetOfRva(const PeFile& File, const Reader& In, std::uint32_t Rva) {
    for (const PeSection& Section : File.Sections) {
        if (Rva >= Section.Rva && Rva - Section.Rva < Section.RawSize) return Section.RawOffset + (Rva - Section.Rva);
    }
    if (Rva < File.SizeOfHeaders) return Rva;
    In.Fail("RVA " + Reader::Hex(Rva) + " is not backed by the file");
}

void ReadSymbols(PeFile& File, const Reader& In, std::uint32_t Table, std::uint32_t Count) {
    if (Table == 0) return;
    // COFF symbol records take 18 bytes each, and the string table follows the last one directly.
    std::size_t Strings = std::size_t{Table} + 18 * std::size_t{Count};
    for (std::uint32_t I = 0; I < Count; ++I) {
        std::size_t Entry = Table + 18 * std::size_t{I};
        std::string Name;
        // Four zero bytes mark a long name; the next four then give its offset from the start of
        // the string table. Otherwise the eight bytes are the name itself.
        if (In.At<std::uint32_t>(Entry) == 0) {
            Name = In.String(Strings + In.At<std::uint32_t>(Entry + 4));
        } else {
            // The ninth byte stays zero, since a name of exactly eight characters has no
            // terminator in the file.
            char Short[9] = {};
            for (int C = 0; C < 8; ++C) Short[C] = static_cast<char>(In.At<std::uint8_t>(Entry + C));
            Name = Short;
        }
        auto Value = In.At<std::uint32_t>(Entry + 8);
        auto Section = In.At<std::int16_t>(Entry + 12);
        auto Auxiliary = In.At<std::uint8_t>(Entry + 17);
        // Section numbers count from 1; zero and negative ones mark undefined, absolute and
        // debugging symbols, which have no address in a section. Names with a leading dot, such as
        // ".text", are left out too. The value is relative to its section: 0x10 in a section at
        // 0x3000 gives 0x3010.
        if (Section > 0 && static_cast<std::size_t>(Section) <= File.Sections.size() && !Name.empty() &&
            Name[0] != '.') {
            File.Symbols.push_back(PeSymbol{Name, File.Sections[Section - 1].Rva + Value});
        }
        // Auxiliary records occupy slots in the same table and are not symbols. At record 5 with
        // two of them, the loop continues at 8.
        I += Auxiliary;
    }
}

void ReadRelocations(PeFile& File, const Reader& In, std::uint32_t Rva, std::uint32_t Size) {
    if (Rva == 0) return;
    std::size_t Offset = FileOffsetOfRva(File, In, Rva);
    std::size_t End = Offset + Size;
    while (Offset < End) {
        auto Page = In.At<std::uint32_t>(Offset);
        auto Block = In.At<std::uint32_t>(Offset + 4);
        // A block includes its own 8-byte header. A smaller size must be refused, as a size of 0
        // would keep the loop at the same offset forever.
        if (Block < 8 || Offset + Block > End) In.Fail("a base relocation block of " + std::to_string(Block) + " bytes");
        for (std::size_t I = 8; I + 2 <= Block; I += 2) {
            auto Entry = In.At<std::uint16_t>(Offset + I);
            unsigned Type = Entry >> 12;
            // Entries of this type are padding that aligns the next block.
            if (Type == RelocationAbsolute) continue;
            if (Type != RelocationHighLow) In.Fail("a base relocation of type " + std::to_string(Type));
            // The top four bits hold the type and the low twelve the offset in the page: entry
            // 0x3A14 on page 0x2000 gives type 3 and RVA 0x2A14. Load checks that the result lies
            // within the image.
            File.Relocations.push_back(Page + (Entry & 0xFFF));
        }
        Offset += Block;
    }
}

void ReadImports(PeFile& File, const Reader& In, std::uint32_t Rva) {
    if (Rva == 0) return;
    for (std::size_t Descriptor = FileOffsetOfRva(File, In, Rva);; Descriptor += 20) {
        auto Lookup = In.At<std::uint32_t>(Descriptor);
        auto NameRva = In.At<std::uint32_t>(Descriptor + 12);
        auto Iat = In.At<std::uint32_t>(Descriptor + 16);
        // A descriptor with these three fields zero ends the list; the list carries no count.
        if (Lookup == 0 && NameRva == 0 && Iat == 0) break;
        std::string Dll = In.String(FileOffsetOfRva(File, In, NameRva));
        // Without a lookup table, the address table in the file still holds the names or ordinals
        // to import.
        std::uint32_t Thunk = Lookup != 0 ? Lookup : Iat;
        for (std::uint32_t Index = 0;; ++Index) {
            auto Value = In.At<std::uint32_t>(FileOffsetOfRva(File, In, Thunk + 4 * Index));
            if (Value == 0) break;
            // The slot to patch is in the address table even when names come from the lookup
            // table: with Iat 0x3000, the import at Index 2 gets 0x3008.
            PeImport Import{Dll, {}, 0, Iat + 4 * Index};
            // The top bit marks an import by ordinal. Its Name stays empty, which is how Load
            // recognises and refuses it.
            if (Value & 0x80000000u) {
                Import.Ordinal = Value & 0xFFFF;
            } else {
                // A two-byte hint precedes the name and is skipped.
                Import.Name = In.String(FileOffsetOfRva(File, In, Value) + 2);
            }
            File.Imports.push_back(std::move(Import));
        }
    }
}

}  // namespace

PeFile ParsePeFile(std::vector<std::uint8_t> Bytes, const std::string& Name) {
    PeFile File;
    // Moved in before the Reader is built, because the Reader refers to this vector.
    File.Bytes = std::move(Bytes);
    Reader In(File.Bytes, Name);
    if (In.At<std::uint16_t>(0) != 0x5A4D) In.Fail("no MZ header");
    auto Pe = In.At<std::uint32_t>(0x3C);
    if (In.At<std::uint32_t>(Pe) != 0x00004550) In.Fail("no PE signature");
    std::size_t Coff = Pe + 4;
    File.Machine = In.At<std::uint16_t>(Coff);
    auto SectionCount = In.At<std::uint16_t>(Coff + 2);
    auto SymbolTable = In.At<std::uint32_t>(Coff + 8);
    auto SymbolCount = In.At<std::uint32_t>(Coff + 12);
    auto OptionalSize = In.At<std::uint16_t>(Coff + 16);
    std::size_t Optional = Coff + 20;
    if (In.At<std::uint16_t>(Optional) != Pe32Magic) In.Fail("not a PE32 image");
    File.EntryRva = In.At<std::uint32_t>(Optional + 16);
    File.ImageBase = In.At<std::uint32_t>(Optional + 28);
    File.SectionAlignment = In.At<std::uint32_t>(Optional + 32);
    File.SizeOfImage = In.At<std::uint32_t>(Optional + 56);
    File.SizeOfHeaders = In.At<std::uint32_t>(Optional + 60);
    // The position is kept as well as the value, since ComputeCheckSum has to leave the field out
    // of its sum.
    File.CheckSumOffset = Optional + 64;
    File.CheckSum = In.At<std::uint32_t>(File.CheckSumOffset);
    File.Subsystem = In.At<std::uint16_t>(Optional + 68);
    auto DirectoryCount = In.At<std::uint32_t>(Optional + 92);
    auto Directory = [&](int Index) -> std::pair<std::uint32_t, std::uint32_t> {
        // A directory beyond the stated count reads as absent, the same as one whose RVA is zero.
        if (static_cast<std::uint32_t>(Index) >= DirectoryCount) return {0, 0};
        return {In.At<std::uint32_t>(Optional + 96 + 8 * Index), In.At<std::uint32_t>(Optional + 100 + 8 * Index)};
    };
    // The section table follows the optional header, whose length the file states because the
    // number of directories varies: with 16 it is 96 + 16 * 8 = 224 bytes.
    std::size_t Table = Optional + OptionalSize;
    for (std::uint16_t I = 0; I < SectionCount; ++I) {
        std::size_t Header = Table + 40 * std::size_t{I};
        PeSection Section;
        char Short[9] = {};
        for (int C = 0; C < 8; ++C) Short[C] = static_cast<char>(In.At<std::uint8_t>(Header + C));
        Section.Name = Short;
        Section.VirtualSize = In.At<std::uint32_t>(Header + 8);
        Section.Rva = In.At<std::uint32_t>(Header + 12);
        Section.RawSize = In.At<std::uint32_t>(Header + 16);
        Section.RawOffset = In.At<std::uint32_t>(Header + 20);
        Section.Characteristics = In.At<std::uint32_t>(Header + 36);
        // Load copies raw data without checking the source range again, so it depends on this
        // test. A section without raw data is exempt, as its offset is not used.
        if (Section.RawSize != 0 && (Section.RawOffset > File.Bytes.size() ||
                                     File.Bytes.size() - Section.RawOffset < Section.RawSize)) {
            In.Fail("section " + Section.Name + " extends past the end of the file");
        }
        File.Sections.push_back(Section);
    }
    File.HasExports = Directory(DirectoryExport).first != 0;
    File.HasTls = Directory(DirectoryTls).first != 0;
    // From here on the sections are complete; symbol addresses and RVA translation both need them.
    ReadSymbols(File, In, SymbolTable, SymbolCount);
    auto [RelocationRva, RelocationSize] = Directory(DirectoryBaseRelocation);
    ReadRelocations(File, In, RelocationRva, RelocationSize);
    ReadImports(File, In, Directory(DirectoryImport).first);
    return File;
}

// Sums the file as 16-bit little-endian words with the checksum field counted as zero, then adds
// the file length. An odd last byte counts as a word with a zero high byte.
std::uint32_t ComputeCheckSum(const PeFile& File) {
    const std::vector<std::uint8_t>& Bytes = File.Bytes;
    std::uint32_t Sum = 0;
    for (std::size_t I = 0; I < Bytes.size(); I += 2) {
        std::uint32_t Word = Bytes[I];
        if (I + 1 < Bytes.size()) Word |= std::uint32_t{Bytes[I + 1]} << 8;
        if (I >= File.CheckSumOffset && I < File.CheckSumOffset + 4) Word = 0;
        Sum += Word;
        // Folds the carry back in, keeping the sum within 16 bits: 0xFFFF + 2 = 0x10001 becomes 2.
        Sum = (Sum & 0xFFFF) + (Sum >> 16);
    }
    return Sum + static_cast<std::uint32_t>(Bytes.size());
}

PeFile ReadPeFile(const std::string& Path) {
    std::ifstream Stream(Path, std::ios::binary);
    if (!Stream) throw LoadError(Path + ": cannot be opened");
    std::vector<std::uint8_t> Bytes;
    try {
        // Stream buffer iterators copy the bytes unchanged, where formatted reads would skip
        // whitespace.
        Bytes.assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure& Failure) {
        // A directory, for one, opens and then fails its first read.
        throw LoadError(Path + ": cannot be read: " + Failure.code().message());
    }
    return ParsePeFile(std::move(Bytes), Path);
}

}  // namespace kestrel::machine::loader
