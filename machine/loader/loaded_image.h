// A driver image loaded from its file into the emulated machine, as the
// Windows loader would: its sections mapped at a base of the machine's
// choosing, base relocations applied, every import bound to the emulated
// kernel's service of that DLL and name (an unknown import refuses the load),
// the sections protected as their characteristics say, and its symbols
// registered so that the verifier names its globals. 32-bit x86 builds only:
// elsewhere Load refuses.
//
// Calls into the image run its code directly. Its code keeps only the 4-byte
// stack alignment of Windows code; every function of the emulated kernel
// realigns on entry (the 32-bit build compiles it with -mstackrealign). The
// image has no unwind tables, so nothing the image calls may throw through
// it: the emulated services report through the verifier and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "machine/loader/pe_file.h"
#include "platform/emulation/host.h"

namespace kestrel::machine::loader {

class LoadedImage {
public:
    // Throws LoadError naming the file and the reason (an unknown import by
    // DLL and name, thread-local storage, exports, ...).
    static std::unique_ptr<LoadedImage> Load(const std::string& Path,
                                             std::span<const emu::KernelExport> Exports = emu::KernelExports());
    ~LoadedImage();
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    std::uint8_t* Base() const { return Mapping; }
    std::size_t Size() const { return Length; }
    // The base the image was linked for; Base() differs from it when the
    // relocations moved the image.
    std::uint32_t PreferredBase() const { return File.ImageBase; }
    const PeFile& Image() const { return File; }

    // The address of a symbol, by its C name ("SessionListLock", "DriverEntry@8")
    // or as the COFF table spells it; nullptr when the image has no such symbol.
    void* Symbol(std::string_view Name) const;
    bool Contains(const void* Address) const;

    PDRIVER_INITIALIZE EntryPoint() const;
    NTSTATUS CallDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) const;

private:
    LoadedImage(PeFile File, std::uint8_t* Mapping, std::size_t Length);

    PeFile File;
    std::uint8_t* Mapping;
    std::size_t Length;
};

}  // namespace kestrel::machine::loader
