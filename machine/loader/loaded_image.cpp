/*
 * Turns a parsed PE32 driver into code that runs inside the current process. Load refuses
 * unsupported images, resolves the imports into a list, then maps, relocates, links and protects
 * the pages before it registers symbols and call sites with the emulator. The order matters:
 * patching needs writable pages, and the list of resolved services shares its indexes with the
 * parsed imports. The finished object owns the mapping and the thunks, and its destructor
 * withdraws the registrations before it unmaps the pages.
 */
#include "machine/loader/loaded_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace kestrel::machine::loader {
namespace {

constexpr std::uint16_t MachineI386 = 0x14C;
constexpr std::uint16_t SubsystemNative = 1;

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Refuses what this loader does not support or the image must not have.
void CheckLoadable(const PeFile& File, const std::string& Path) {
    auto Refuse = [&](const std::string& Why) { throw LoadError(Path + ": " + Why); };
    // Kernel-mode drivers carry an image checksum (the linker writes it), and
    // one that does not match the file means damage anywhere in it, code
    // included: refused here instead of run. An image without one (0) has
    // nothing to check and is taken as it is.
    if (File.CheckSum != 0 && File.CheckSum != ComputeCheckSum(File)) {
        char Sums[64];
        std::snprintf(Sums, sizeof Sums, "checksum 0x%X, but the contents sum to 0x%X", File.CheckSum,
                      ComputeCheckSum(File));
        Refuse(std::string(Sums) + ": the file is damaged");
    }
    if (File.Machine != MachineI386) Refuse("not an i386 image");
    if (File.Subsystem != SubsystemNative) Refuse("not a native (driver) image");
    if (File.HasTls) Refuse("the image has thread-local storage");
    if (File.HasExports) Refuse("the image exports symbols");
    // Sections are protected one by one with mprotect, which works on whole pages, so two sections
    // must not share a page. Zero is tested by itself because 0 % PageSize() is 0 and would pass.
    if (File.SectionAlignment == 0 || File.SectionAlignment % PageSize() != 0) {
        Refuse("section alignment " + std::to_string(File.SectionAlignment) + " is not a multiple of the page size");
    }
    // Load copies SizeOfHeaders bytes from the file into the mapping, so the count has to fit
    // both.
    if (File.SizeOfHeaders > File.SizeOfImage || File.SizeOfHeaders > File.Bytes.size()) Refuse("bad header size");
    for (const PeSection& Section : File.Sections) {
        // The start is compared with SizeOfImage before the subtraction, which would otherwise
        // wrap. The larger of the two sizes must fit, because Load protects that whole span.
        if (Section.Rva < File.SizeOfHeaders || Section.Rva > File.SizeOfImage ||
            File.SizeOfImage - Section.Rva < std::max(Section.VirtualSize, Section.RawSize)) {
            Refuse("section " + Section.Name + " lies outside the image");
        }
    }
    if (File.EntryRva == 0 || File.EntryRva >= File.SizeOfImage) Refuse("no entry point");
}

// DLL names compare without regard to case, as Windows treats them, while function names must
// match exactly. The first match in table order wins.
const emu::KernelExport* FindExport(std::span<const emu::KernelExport> Exports, const PeImport& Import) {
    for (const emu::KernelExport& Export : Exports) {
        if (strcasecmp(Export.Dll, Import.Dll.c_str()) == 0 && Import.Name == Export.Name) return &Export;
    }
    return nullptr;
}

// "_SessionListLock" -> "SessionListLock", "__Z12FilterDetachPv@4" -> "_Z12FilterDetachPv@4":
// i386 COFF prefixes C names with an underscore.
std::string CName(const std::string& CoffName) {
    if (!CoffName.empty() && CoffName[0] == '_') return CoffName.substr(1);
    return CoffName;
}

// Writing or executing also grants reading, so a section marked execute alone becomes readable and
// executable. One with none of the three flags gets 0, no access. The sole caller is in the i386
// branch of Load, hence maybe_unused.
[[maybe_unused]] int Protection(std::uint32_t Characteristics) {
    int Protect = 0;
    if (Characteristics & SectionRead) Protect |= PROT_READ;
    if (Characteristics & SectionWrite) Protect |= PROT_READ | PROT_WRITE;
    if (Characteristics & SectionExecute) Protect |= PROT_READ | PROT_EXEC;
    return Protect;
}

}  // namespace

std::unique_ptr<LoadedImage> LoadedImage::Load(const std::string& Path, std::span<const emu::KernelExport> Exports) {
    PeFile File = ReadPeFile(Path);
    CheckLoadable(File, Path);
    // Every import must be one the emulated kernel provides, before anything
    // is mapped: the first unknown one refuses the load, by DLL and name.
    std::vector<const emu::KernelExport*> Bound;
    // Bound gets one entry per import in the same order, so Bound[I] belongs to File.Imports[I];
    // the binding loop below and BoundService rely on that. The entries point into Exports, whose
    // table must outlive the image.
    for (const PeImport& Import : File.Imports) {
        if (Import.Name.empty()) {
            throw LoadError(Path + ": imports " + Import.Dll + " ordinal " + std::to_string(Import.Ordinal) +
                            "; the emulated kernel resolves imports by name only");
        }
        const emu::KernelExport* Export = FindExport(Exports, Import);
        if (Export == nullptr) {
            throw LoadError(Path + ": imports " + Import.Dll + "!" + Import.Name +
                            ", which the emulated kernel does not provide");
        }
        Bound.push_back(Export);
    }
#if !defined(__i386__)
    // The checks above run in any build, so an unsupported image or unknown import is still
    // reported by its own reason before this refusal.
    throw LoadError(Path + ": driver images load in the 32-bit x86 build only");
#else

    // Rounded up to whole pages: with 4096-byte pages, a SizeOfImage of 0x5200 maps 0x6000 bytes.
    std::size_t Length = (File.SizeOfImage + PageSize() - 1) / PageSize() * PageSize();
    // Anonymous pages start out zeroed, which gives uninitialised data its zeros without further
    // work. They stay writable until relocations and import slots are patched.
    void* Pages = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Pages == MAP_FAILED) throw LoadError(Path + ": cannot map " + std::to_string(Length) + " bytes");
    auto* Base = static_cast<std::uint8_t*>(Pages);
    std::memcpy(Base, File.Bytes.data(), File.SizeOfHeaders);
    for (const PeSection& Section : File.Sections) {
        // Raw data is padded to the file alignment, so the smaller size is copied: VirtualSize
        // 0x1234 with RawSize 0x1400 copies 0x1234 bytes. A VirtualSize of 0 means the raw size
        // counts.
        std::size_t Copied = std::min(Section.RawSize, Section.VirtualSize != 0 ? Section.VirtualSize : Section.RawSize);
        if (Copied != 0) std::memcpy(Base + Section.Rva, File.Bytes.data() + Section.RawOffset, Copied);
    }

    // Every relocated word held an address for ImageBase; move it by the
    // distance to where the image really is.
    std::uint32_t Delta = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Base)) - File.ImageBase;
    // With ImageBase 0x10000 and the image at 0xF7A00000, Delta is 0xF79F0000 and a stored 0x12340
    // becomes 0xF7A02340. A base below ImageBase works too, as the unsigned addition wraps.
    for (std::uint32_t Rva : File.Relocations) {
        // The word is four bytes long, so SizeOfImage - 4 is the last place it can start. No
        // LoadedImage owns the pages yet, so they are unmapped by hand before the throw.
        if (Rva > File.SizeOfImage - 4) {
            munmap(Pages, Length);
            throw LoadError(Path + ": a base relocation outside the image");
        }
        std::uint32_t Word;
        // Copied through a local because a relocated word may sit at an unaligned address.
        std::memcpy(&Word, Base + Rva, 4);
        Word += Delta;
        std::memcpy(Base + Rva, &Word, 4);
    }
    // The slots are filled after relocation and while the pages are still writable. Each receives
    // the address of a thunk, not of the service itself.
    auto Thunks = std::make_unique<ServiceThunks>(File.Imports.size());
    for (std::size_t I = 0; I < File.Imports.size(); ++I) {
        auto Address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Thunks->Add(*Bound[I])));
        std::memcpy(Base + File.Imports[I].IatRva, &Address, 4);
    }
    Thunks->Seal();

    // Headers read-only, each section as its characteristics say, and what
    // lies between sections inaccessible.
    mprotect(Base, Length, PROT_NONE);
    mprotect(Base, (File.SizeOfHeaders + PageSize() - 1) / PageSize() * PageSize(), PROT_READ);
    for (const PeSection& Section : File.Sections) {
        // Covers the larger of the two sizes in whole pages: 0x1234 bytes become 0x2000. An empty
        // section is skipped. mprotect also rejects a section that does not start on a page
        // boundary, which refuses the load.
        std::size_t Span = (std::max(Section.VirtualSize, Section.RawSize) + PageSize() - 1) / PageSize() * PageSize();
        if (Span != 0 && mprotect(Base + Section.Rva, Span, Protection(Section.Characteristics)) != 0) {
            munmap(Pages, Length);
            throw LoadError(Path + ": cannot protect section " + Section.Name + ": " + std::strerror(errno));
        }
    }

    std::vector<emu::ImageSymbol> Symbols;
    for (const PeSymbol& Symbol : File.Symbols) {
        Symbols.push_back(emu::ImageSymbol{reinterpret_cast<std::uintptr_t>(Base + Symbol.Rva), CName(Symbol.Name)});
    }
    // Registered after the last refusal, so the errors above have no registration to undo.
    emu::RegisterImageSymbols(Base, Length, std::move(Symbols));
    emu::RegisterImageCallSites(
        emu::ImageCallSiteRegion{Thunks->Start(), Thunks->Size(), Base, Length, File.ImageBase});
    // The constructor is private, so std::make_unique cannot reach it. From here on the object is
    // responsible for the mapping.
    return std::unique_ptr<LoadedImage>(
        new LoadedImage(std::move(File), Base, Length, std::move(Bound), std::move(Thunks)));
#endif
}

LoadedImage::LoadedImage(PeFile Image, std::uint8_t* Base, std::size_t Bytes,
                         std::vector<const emu::KernelExport*> Services, std::unique_ptr<ServiceThunks> Entries)
    : File(std::move(Image)), Mapping(Base), Length(Bytes), Bound(std::move(Services)), Thunks(std::move(Entries)) {}

// Both registrations are keyed by the base address and go first, so the emulator holds no entry
// for pages already unmapped. The thunks, being a member, are destroyed after this body.
LoadedImage::~LoadedImage() {
    emu::UnregisterImageCallSites(Mapping);
    emu::UnregisterImageSymbols(Mapping);
    munmap(Mapping, Length);
}

// A symbol stored as "_DriverEntry@8" is found under that spelling and as "DriverEntry@8". If
// several match, the first in table order is returned.
void* LoadedImage::Symbol(std::string_view Name) const {
    for (const PeSymbol& Symbol : File.Symbols) {
        if (Symbol.Name == Name || CName(Symbol.Name) == Name) return Mapping + Symbol.Rva;
    }
    return nullptr;
}

// Comparing the distance from the start avoids computing an end address that could overflow. The
// address just past the mapping is outside.
bool LoadedImage::Contains(const void* Address) const {
    auto At = reinterpret_cast<std::uintptr_t>(Address);
    auto Start = reinterpret_cast<std::uintptr_t>(Mapping);
    return At >= Start && At - Start < Length;
}

// CheckLoadable has made sure that EntryRva is not zero and lies below SizeOfImage.
PDRIVER_INITIALIZE LoadedImage::EntryPoint() const {
    return reinterpret_cast<PDRIVER_INITIALIZE>(Mapping + File.EntryRva);
}

NTSTATUS LoadedImage::CallDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) const {
    return EntryPoint()(DriverObject, RegistryPath);
}

}  // namespace kestrel::machine::loader
