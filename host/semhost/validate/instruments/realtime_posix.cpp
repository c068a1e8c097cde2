// Real-time safety's thunks and import slots natively, on x86-64: the
// module's global offset table.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iterator>

#include "host/semhost/validate/instruments/realtime.h"

// The thread pointer is at fs:0; r11 is the one register no call passes
// anything in (rax carries a variadic call's count).
asm(R"(
    .altmacro
    .macro SEMHOST_SLOT_THUNK i
    .text
    .p2align 4
semhostSlotThunk\i:
    movq %fs:0, %r11
    cmpq %r11, semhostWatchedThread(%rip)
    jne 1f
    lock incq semhostSlotCounts+8*\i(%rip)
1:  jmp *semhostSlotTargets+8*\i(%rip)
    .endm
    .macro SEMHOST_SLOT_ADDRESS i
    .quad semhostSlotThunk\i
    .endm
    .macro SEMHOST_SLOT_TABLE
    .section .data.rel.ro,"aw"
    .p2align 3
    .globl semhostSlotThunks
    .hidden semhostSlotThunks
semhostSlotThunks:
    .endm
)");
// The block above leaves .altmacro on, which makes the assembler pass %slot as a number, so this
// must come after it; the expansion ends with .noaltmacro. Thunk 5, for example, counts at
// semhostSlotCounts+40 and jumps through semhostSlotTargets+40.
asm(SEMHOST_SLOT_EXPANSION);

namespace semhost::validate::realtime {

// The names are spelled as a symbol table holds them, so C++ operators appear mangled: _Znwm is
// operator new with a 64-bit size, and each overload needs its own entry. Counts are reported in
// this order.
const char* const watchedNames[] = {
    "malloc",
    "calloc",
    "realloc",
    "free",
    "aligned_alloc",
    "posix_memalign",
    "memalign",
    "_Znwm",
    "_Znam",
    "_ZnwmRKSt9nothrow_t",
    "_ZnamRKSt9nothrow_t",
    "_ZdlPv",
    "_ZdaPv",
    "_ZdlPvm",
    "_ZdaPvm",
    "mmap",
    "sleep",
    "usleep",
    "nanosleep",
    "clock_nanosleep",
    "pthread_mutex_lock",
    "pthread_cond_wait",
    "pthread_cond_timedwait",
    "pthread_rwlock_rdlock",
    "pthread_rwlock_wrlock",
    "sem_wait",
    "open",
    "open64",
    "openat",
    "fopen",
    "fopen64",
    "close",
    "read",
    "write",
    "writev",
    "pread",
    "pwrite",
    "fsync",
    "fclose",
    "fread",
    "fwrite",
    "fflush",
    "fgets",
    "fputs",
    "fputc",
    "putc",
    "puts",
    "putchar",
    "printf",
    "fprintf",
    "vprintf",
    "vfprintf",
    "__printf_chk",
    "__fprintf_chk",
    "__vprintf_chk",
    "__vfprintf_chk",
    "syslog",
    "poll",
    "select",
    "epoll_wait",
    "pthread_join",
    "pthread_mutex_timedlock",
    "send",
    "recv",
    "sendto",
    "recvfrom",
    "connect",
    "dlopen",
    "dlmopen",
    "dlclose",
    "dlsym",
    "socket",
    "pipe",
    "pipe2",
    "dup",
    "dup2",
    "eventfd",
    "timerfd_create",
    "epoll_create",
    "epoll_create1",
    "opendir",
    "closedir",
};
// A const at namespace scope would be private to its source, but the header's extern declaration
// gives it external linkage.
const size_t watchedNameCount = std::size(watchedNames);

// This must read the same word that the thunks compare. On x86-64 the word at fs:0 holds the
// thread block's own address, so no two live threads share it.
uintptr_t currentThreadMark() {
    uintptr_t mark;
    asm("movq %%fs:0, %0" : "=r"(mark));
    return mark;
}

// Full RELRO leaves the table read-only once relocated; it is put back so.
bool writeSlot(const ImportTable& table, void** slot, void* value) {
    // mprotect wants a page-aligned start and rounds the length up to whole pages. With 4096-byte
    // pages, a slot at 0x403fe8 gives page 0x403000 and length 0xff0.
    const uintptr_t page = reinterpret_cast<uintptr_t>(slot) & ~(uintptr_t(sysconf(_SC_PAGESIZE)) - 1);
    const size_t length = reinterpret_cast<uintptr_t>(slot + 1) - page;
    // On failure the slot still holds its old target.
    if (mprotect(reinterpret_cast<void*>(page), length, PROT_READ | PROT_WRITE) != 0) return false;
    *slot = value;
    const uintptr_t at = reinterpret_cast<uintptr_t>(slot);
    // A slot outside the range stays writable, because the loader may still have to write it when
    // it binds a function lazily at its first call.
    if (at >= table.readOnlyStart && at < table.readOnlyEnd) mprotect(reinterpret_cast<void*>(page), length, PROT_READ);
    return true;
}

namespace {

using Visit = std::function<void(void** slot, const char* name)>;

// Writes no slot itself: it records the read-only range in table, gathers the dynamic section's
// tables, then hands each import slot and its name to visit.
void patchObject(const dl_phdr_info& info, ImportTable& table, const Visit& visit) {
    const uintptr_t base = info.dlpi_addr;
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info.dlpi_phdr[i];
        if (header.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + header.p_vaddr);
        if (header.p_type == PT_GNU_RELRO) {
            table.readOnlyStart = base + header.p_vaddr;
            table.readOnlyEnd = table.readOnlyStart + header.p_memsz;
        }
    }
    // Without a dynamic section there are no named imports, so visit is not called, yet
    // findImports still reports success.
    if (!dynamic) return;
    // The loader may have made the table's addresses absolute, or not.
    auto address = [base](ElfW(Addr) value) { return value >= base ? value : base + value; };
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    // Index 0 is the procedure linkage table's relocations, index 1 the general ones. Addresses
    // and sizes come as separate entries in no fixed order, so both are collected before the walk.
    const ElfW(Rela) * tables[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(entry->d_un.d_ptr)); break;
        case DT_STRTAB: strings = reinterpret_cast<const char*>(address(entry->d_un.d_ptr)); break;
        case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
        case DT_PLTRELSZ: sizes[0] = entry->d_un.d_val; break;
        case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
        case DT_RELASZ: sizes[1] = entry->d_un.d_val; break;
        default: break;
        }
    }
    if (!symbols || !strings) return;
    // This table is an index and hides the ImportTable parameter inside the loop.
    for (int table = 0; table < 2; ++table) {
        if (!tables[table]) continue;
        // The sizes are in bytes and an entry takes 24, so a size of 72 means three relocations.
        for (size_t i = 0; i < sizes[table] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& relocation = tables[table][i];
            const auto type = ELF64_R_TYPE(relocation.r_info);
            // Jump slots serve calls through the linkage table; GLOB_DAT slots hold addresses the
            // code loads from the offset table itself, as when it calls through a pointer.
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const ElfW(Sym)& symbol = symbols[ELF64_R_SYM(relocation.r_info)];
            // Skips only what is both defined in the module and not a function. An undefined
            // symbol without a type is still visited, since it may be a function.
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC && symbol.st_shndx != SHN_UNDEF) continue;
            visit(reinterpret_cast<void**>(base + relocation.r_offset), strings + symbol.st_name);
        }
    }
}

// dl_iterate_phdr takes a plain function pointer, so its callback cannot capture; this carries the
// input and the result through its data argument.
struct Search {
    uintptr_t address;
    bool found;
    ImportTable* table;
    const Visit* visit;
};

}  // namespace

std::string findImports(const void* inModule, ImportTable& table, const Visit& visit) {
    Search search{reinterpret_cast<uintptr_t>(inModule), false, &table, &visit};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            Search& search = *static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                const uintptr_t start = info->dlpi_addr + header.p_vaddr;
                // Sized by memory, not by file, so an address in zero-filled data also identifies
                // the module. The end is exclusive: a segment at 0x1000 of size 0x200 ends with
                // 0x11ff.
                if (header.p_type == PT_LOAD && search.address >= start && search.address < start + header.p_memsz) {
                    patchObject(*info, *search.table, *search.visit);
                    search.found = true;
                    // A nonzero answer stops the iteration, so just one object is visited.
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.found ? "" : "the module's image was not found";
}

}  // namespace semhost::validate::realtime
