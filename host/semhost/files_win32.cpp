// Files on Windows: handles, and the wide-character calls on names.
#include <windows.h>

#include <algorithm>

#include "host/semhost/files_platform.h"
#include "host/text/windows_text.h"

namespace semhost::files {

// Reads the calling thread's last error, which a later system call may overwrite, so it has to be
// asked for straight after the call that failed.
std::string lastError() { return systemErrorText(GetLastError()); }

namespace {

// INVALID_HANDLE_VALUE becomes the -1 that File::valid() tests, so a failed open needs no
// translation.
HANDLE handleOf(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }
File fileOf(HANDLE handle) { return File(reinterpret_cast<intptr_t>(handle)); }

}  // namespace

// Appends to what bytes already holds; on false, the chunks read before the error are still in it.
bool File::readAll(std::vector<uint8_t>& bytes) {
    uint8_t chunk[65536];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(handleOf(*this), chunk, sizeof chunk, &count, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE;  // a pipe's writer has gone: its end
        if (count == 0) return true;
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
}

bool File::writeAll(const uint8_t* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        // WriteFile counts in 32 bits, so a size_t goes out in steps of at most 1 MiB: 2,500,000
        // bytes as 1,048,576, 1,048,576 and 402,848.
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 20));
        DWORD count = 0;
        if (!WriteFile(handleOf(*this), bytes + done, step, &count, nullptr)) return false;
        // Advances by what was taken, not by step, so a short write goes on where it stopped.
        done += count;
    }
    return true;
}

bool File::flush() { return FlushFileBuffers(handleOf(*this)) != 0; }

// The handle counts as gone even when CloseHandle fails, so a second call does nothing and answers
// true.
bool File::close() {
    if (!valid()) return true;
    const bool closed = CloseHandle(handleOf(*this)) != 0;
    handle_ = -1;
    return closed;
}

// Without FILE_SHARE_DELETE, a file held open through here could not be renamed or deleted until
// it was closed.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

File openFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return fileOf(CreateFileW(widePath(path).c_str(), access, shareAll, nullptr, disposition, flags, nullptr));
}

// The disk test comes first because pipes and consoles have no file information to ask for.
bool isDirectory(const File& file) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileType(handleOf(file)) == FILE_TYPE_DISK && GetFileInformationByHandle(handleOf(file), &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

File openForReading(const std::string& path) {
    // Backup semantics let a directory open, so that it can be named as one.
    return openFile(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}
// OPEN_EXISTING neither creates nor truncates: a missing file is an error, and the old content
// stays until it is written over.
File openForWriting(const std::string& path, bool alsoRead) {
    return openFile(path, GENERIC_WRITE | (alsoRead ? GENERIC_READ : 0), OPEN_EXISTING);
}
// CREATE_NEW fails on a taken name instead of opening it, and alreadyExists() tells that case from
// others. The restricted flag has no effect here.
File createNew(const std::string& path, bool) { return openFile(path, GENERIC_WRITE, CREATE_NEW); }
bool alreadyExists() { return GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS; }
void removeFile(const std::string& path) { DeleteFileW(widePath(path).c_str()); }
int processId() { return static_cast<int>(GetCurrentProcessId()); }

// The file a link (a reparse point) ends at, so that the new file is renamed
// over it and the link stays a link; the name itself for anything else.
std::string followLinks(const std::string& path) {
    // These are the attributes of the link itself, not of what it leads to.
    const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the handle is that of the target, whose name
    // is then asked for.
    File file = openFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!file.valid()) return path;  // dangling: the name is all there is
    wchar_t final[32768];
    const DWORD length = GetFinalPathNameByHandleW(handleOf(file), final, 32768, FILE_NAME_NORMALIZED);
    // On success the length leaves out the closing null; 32768 or more would be the size needed,
    // with no usable name in the buffer.
    if (length == 0 || length >= 32768) return path;
    std::wstring wide(final, length);
    // Takes off the extended prefix: \\?\UNC\server\share\f becomes \\server\share\f, and
    // \\?\C:\a\f becomes C:\a\f. UNC is tested first, as it begins with the shorter prefix too.
    if (wide.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        wide = L"\\\\" + wide.substr(8);
    else if (wide.compare(0, 4, L"\\\\?\\") == 0)
        wide = wide.substr(4);
    return utf8Text(wide.c_str());
}

Found inspect(const std::string& name, const std::string& path) {
    Found found;
    File file = openFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!file.valid()) {
        const DWORD code = GetLastError();
        // A missing file or directory on the way is an answer, Found::missing; any other error is
        // a Failure under the user's name for the file.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return found;
        fail(name, systemErrorText(code));
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK) {
        found.kind = Found::other;
    } else if (!GetFileInformationByHandle(handleOf(file), &information)) {
        fail(name, lastError());
    } else {
        const DWORD attributes = information.dwFileAttributes;
        found.kind = attributes & FILE_ATTRIBUTE_DIRECTORY ? Found::directory : Found::regular;
        found.readOnly = attributes & FILE_ATTRIBUTE_READONLY;
        found.mode = attributes;
        found.device = information.dwVolumeSerialNumber;
        // The two halves make one number: high 2 and low 5 give 0x200000005, which identityText
        // splits into 2 and 5 again.
        found.index = uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    }
    file.close();
    // Attributes do not show access rights, so a trial open finds out; it leaves the content
    // alone.
    if (found.kind == Found::regular && !found.readOnly && !openForWriting(path, false).valid())
        found.notWritable = lastError();
    return found;
}

bool sameFile(const Found& a, const Found& b) {
    return a.kind != Found::missing && b.kind != Found::missing && a.device == b.device && a.index == b.index;
}

// ReplaceFileW keeps the access rights of the file it replaces; its
// attributes are set here too, as not every implementation carries them over.
bool keepOwnerAndMode(File& file, const Found& old) {
    FILE_BASIC_INFO basic{};  // times of zero stay as they are
    // Only these four bits are taken over from the old file.
    basic.FileAttributes = old.mode & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // Zero would mean "leave the attributes alone"; NORMAL is what clears them.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handleOf(file), FileBasicInfo, &basic, sizeof basic);
    return true;
}

// Wine's ReplaceFileW finds the directory only in a full path with backslashes.
std::wstring fullPath(const std::string& path) {
    const std::wstring wide = widePath(path);
    // The first call gives the size with the closing null, the second the length without it: 9,
    // then 8 for C:\a.txt. Should the second not fit, the path is used as given.
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size ? GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
    if (length == 0 || length >= size) return wide;
    full.resize(length);
    return full;
}

// ReplaceFileW needs a target that exists, so a new name goes through MoveFileExW, which without
// MOVEFILE_COPY_ALLOWED does not cross volumes.
bool renameOver(const std::string& from, const std::string& to, bool replacing) {
    const std::wstring source = fullPath(from), target = fullPath(to);
    if (replacing)
        return ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                            nullptr) != 0;
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void syncDirectory(const std::string&) {}  // MOVEFILE_WRITE_THROUGH and ReplaceFileW see to it
void syncNames(const std::string&) {}      // the system's own write-back: only an administrator may flush a volume

// Windows has no unnamed files to give a name later.
File createUnnamed(const std::string&, bool) { return File(); }
bool giveName(const File&, const std::string&) { return false; }

bool processAlive(int pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // Access denied means that there is a process, only not one this user may open.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    // An ended process can still be opened while someone holds a handle to it, so the wait
    // decides: its handle is signalled at the end, and a timeout means it still runs.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(widePath(directory + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.push_back(utf8Text(found.cFileName));
    while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

const uint8_t* mapWhole(const File& file, std::size_t& size) {
    LARGE_INTEGER length;
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK || !GetFileSizeEx(handleOf(file), &length) ||
        uint64_t(length.QuadPart) < smallestMapped || uint64_t(length.QuadPart) > SIZE_MAX)
        return nullptr;
    // Zero for both size halves maps the file at its present length.
    HANDLE mapping = CreateFileMappingW(handleOf(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return nullptr;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);  // the view keeps it
    size = static_cast<std::size_t>(length.QuadPart);
    return static_cast<const uint8_t*>(view);
}
void unmap(const uint8_t* data, std::size_t) { UnmapViewOfFile(data); }

std::string identityText(const Found& found) {
    return std::to_string(found.device) + ":" + std::to_string(found.index >> 32) + ":" +
           std::to_string(found.index & 0xFFFFFFFF);
}

bool createDirectory(const std::string& path) { return CreateDirectoryW(widePath(path).c_str(), nullptr) != 0; }

}  // namespace semhost::files
