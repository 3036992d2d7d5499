// A PE32 driver image as read from its file: the headers a loader needs, the
// sections, base relocations, imports and the COFF symbol table. Reading
// checks the structure only; what a loader accepts is LoadedImage's concern.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::machine::loader {

// A file that is not a PE32 image, or an image the loader refuses.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PeSection {
    std::string Name;
    std::uint32_t Rva = 0;
    std::uint32_t VirtualSize = 0;
    std::uint32_t RawOffset = 0;
    std::uint32_t RawSize = 0;
    std::uint32_t Characteristics = 0;
};

struct PeImport {
    std::string Dll;
    std::string Name;           // empty for an import by ordinal
    std::uint32_t Ordinal = 0;  // when Name is empty
    std::uint32_t IatRva = 0;   // the slot the loader fills with the address
};

struct PeSymbol {
    std::string Name;  // as the COFF table spells it ("_SessionListLock")
    std::uint32_t Rva = 0;
};

constexpr std::uint32_t SectionExecute = 0x20000000;
constexpr std::uint32_t SectionRead = 0x40000000;
constexpr std::uint32_t SectionWrite = 0x80000000;

struct PeFile {
    std::vector<std::uint8_t> Bytes;
    std::uint16_t Machine = 0;
    std::uint32_t ImageBase = 0;
    std::uint32_t SizeOfImage = 0;
    std::uint32_t SizeOfHeaders = 0;
    std::uint32_t SectionAlignment = 0;
    std::uint32_t EntryRva = 0;
    std::uint16_t Subsystem = 0;
    std::uint32_t CheckSum = 0;  // as the optional header gives it; 0: the linker wrote none
    std::size_t CheckSumOffset = 0;
    bool HasTls = false;
    bool HasExports = false;
    std::vector<PeSection> Sections;
    std::vector<std::uint32_t> Relocations;  // RVAs of 32-bit (HIGHLOW) fixups
    std::vector<PeImport> Imports;
    std::vector<PeSymbol> Symbols;  // defined in a section, section names left out
};

// The image checksum of File's bytes: their 16-bit words summed with the
// carries folded back (the checksum field counted as zero), plus the file's length.
std::uint32_t ComputeCheckSum(const PeFile& File);

// Throws LoadError naming the file and what is wrong with it.
PeFile ReadPeFile(const std::string& Path);
PeFile ParsePeFile(std::vector<std::uint8_t> Bytes, const std::string& Name);

}  // namespace kestrel::machine::loader
