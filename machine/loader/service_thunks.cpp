#include "machine/loader/service_thunks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "machine/loader/pe_file.h"

namespace kestrel::machine::loader {
namespace {

constexpr std::size_t ThunkBytes = 192;

class Emitter {
public:
    explicit Emitter(std::uint8_t* At) : At(At) {}
    void Bytes(std::initializer_list<std::uint8_t> Code) {
        for (std::uint8_t Byte : Code) At[Size++] = Byte;
    }
    void Word(std::uint32_t Value) {
        std::memcpy(At + Size, &Value, 4);
        Size += 4;
    }
    void Half(std::uint16_t Value) {
        std::memcpy(At + Size, &Value, 2);
        Size += 2;
    }
    std::size_t Size = 0;

private:
    std::uint8_t* At;
};

}  // namespace

std::uint32_t StackArgumentBytes(const emu::KernelExport& Service) {
    if (Service.Convention == emu::CallingConvention::Fastcall) {
        return Service.ArgumentBytes > 8 ? Service.ArgumentBytes - 8u : 0u;  // two words in ECX, EDX
    }
    return Service.ArgumentBytes;
}

ServiceThunks::ServiceThunks(std::size_t Count) {
    std::size_t Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Length = (Count * ThunkBytes + Page - 1) / Page * Page;
    if (Length == 0) Length = Page;
    void* Mapped = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Mapped == MAP_FAILED) throw LoadError("cannot map the service thunks");
    Pages = static_cast<std::uint8_t*>(Mapped);
}

ServiceThunks::~ServiceThunks() { munmap(Pages, Length); }

const void* ServiceThunks::Add(const emu::KernelExport& Service) {
    std::uint32_t Stack = StackArgumentBytes(Service);
    if (Used + ThunkBytes > Length || Stack % 4 != 0 || Stack > 64) {
        throw LoadError(std::string("no thunk for ") + Service.Dll + "!" + Service.Name);
    }
    std::uint8_t* Thunk = Pages + Used;
    Emitter Out(Thunk);
    Out.Bytes({0x55});                          // push ebp
    Out.Bytes({0x89, 0xE5});                    // mov ebp, esp
    Out.Bytes({0x83, 0xE4, 0xF0});              // and esp, -16
    // The image's return address, noted for the calling thread: the call
    // site by which the service's fault injection knows this call. ECX and
    // EDX (fastcall arguments) are kept; the note is called 16-byte aligned.
    Out.Bytes({0x51});                          // push ecx
    Out.Bytes({0x52});                          // push edx
    Out.Bytes({0x83, 0xEC, 0x04});              // sub esp, 4
    Out.Bytes({0xFF, 0x75, 0x04});              // push dword [ebp + 4]
    Out.Bytes({0xB8});                          // mov eax, NoteImageCaller
    Out.Word(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&emu::NoteImageCaller)));
    Out.Bytes({0xFF, 0xD0});                    // call eax
    Out.Bytes({0x83, 0xC4, 0x08});              // add esp, 8
    Out.Bytes({0x5A});                          // pop edx
    Out.Bytes({0x59});                          // pop ecx
    Out.Bytes({0x81, 0xEC});                    // sub esp, (Stack rounded up to 16)
    Out.Word((Stack + 15) / 16 * 16);
    for (std::uint32_t Offset = 0; Offset < Stack; Offset += 4) {
        Out.Bytes({0x8B, 0x45, static_cast<std::uint8_t>(8 + Offset)});     // mov eax, [ebp + 8 + Offset]
        Out.Bytes({0x89, 0x44, 0x24, static_cast<std::uint8_t>(Offset)});  // mov [esp + Offset], eax
    }
    Out.Bytes({0xB8});                          // mov eax, Service
    Out.Word(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Service.Address)));
    Out.Bytes({0xFF, 0xD0});                    // call eax
    Out.Bytes({0x89, 0xEC});                    // mov esp, ebp
    Out.Bytes({0x5D});                          // pop ebp
    if (Service.Convention == emu::CallingConvention::Cdecl || Stack == 0) {
        Out.Bytes({0xC3});                      // ret: the caller pops (cdecl) or nothing to pop
    } else {
        Out.Bytes({0xC2});                      // ret Stack: the callee pops (stdcall, fastcall)
        Out.Half(static_cast<std::uint16_t>(Stack));
    }
    if (Out.Size > ThunkBytes) throw std::logic_error("a service thunk outgrew its room");
    Used += ThunkBytes;
    return Thunk;
}

void ServiceThunks::Seal() {
    if (mprotect(Pages, Length, PROT_READ | PROT_EXEC) != 0) throw LoadError("cannot protect the service thunks");
}

}  // namespace kestrel::machine::loader
