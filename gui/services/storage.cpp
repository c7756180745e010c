#include "services/storage.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "core/log.h"
#include "services/facade.h"

namespace {

constexpr const char *kModule = "storage";
constexpr size_t kChunk = 8192;
// The data folder's entries in the replacing value list, and the encoding
// word that says the folder is UTF-16 text.
constexpr const char *kPathKey = "fs.path";
constexpr const char *kPathEncodingKey = "fs.path.encoding";
constexpr int32_t kPathEncodingUtf16 = 2;

// The whole file; false on any failure, an empty file being a success.
bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
    out->clear();
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    uint8_t chunk[kChunk];
    bool ok = true;
    for (;;) {
        const size_t got = fread(chunk, 1, sizeof(chunk), file);
        if (ferror(file)) {
            ok = false;
            break;
        }
        out->insert(out->end(), chunk, chunk + got);
        if (got < sizeof(chunk)) break;
    }
    fclose(file);
    if (!ok) out->clear();
    return ok;
}

bool write_all(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t put = write(fd, data, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// What a temporary file's name adds to its target's: mkstemp fills the X.
constexpr const char kTemporaryInfix[] = ".tmp.";
constexpr const char kTemporaryPattern[] = "XXXXXX";

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A rename is durable only once the folder that holds the names is on disk.
bool sync_folder(const std::string &path)
{
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// The bytes go to a temporary file beside the target, which is flushed to
// disk and then renamed over it: a reader, or the next start after a crash,
// sees the old file or the new one, never a part of either. 0, or the errno
// of the step that failed, taken before the clean-up can change it: the
// caller tells a full disk from a read-only folder by it.
int write_file_atomically(const std::string &path, const uint8_t *data, size_t length)
{
    std::string temporary = path + kTemporaryInfix + kTemporaryPattern;
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        const int error = errno != 0 ? errno : EIO;
        core_log(CORE_LOG_WARN, kModule, "cannot write \"%s\": %s", path.c_str(), strerror(error));
        return error;
    }
    int error = 0;
    // The user may have opened the file to others or closed it further; a
    // rewrite must not undo that.
    struct stat previous;
    if (stat(path.c_str(), &previous) == 0 && fchmod(fd, previous.st_mode & 07777) != 0) error = errno;
    if (error == 0 && !write_all(fd, data, length)) error = errno;
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error == 0) {
        if (!sync_folder(path))
            core_log(CORE_LOG_WARN, kModule, "\"%s\" written, its folder not synced: %s", path.c_str(),
                     strerror(errno));
        return 0;
    }
    core_log(CORE_LOG_WARN, kModule, "cannot write \"%s\": %s", path.c_str(), strerror(error));
    unlink(temporary.c_str());
    return error;
}

bool is_temporary_of(const std::string &entry, const std::string &target)
{
    const std::string prefix = target + kTemporaryInfix;
    if (entry.size() != prefix.size() + strlen(kTemporaryPattern) || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < entry.size(); i++)
        if (!g_ascii_isalnum(entry[i])) return false;
    return true;
}

// A published folder as UTF-8; empty when there is none. The avatar's
// (PK_PATH_DATA_FOLDER) and the downloads' (PK_PATH_CACHE_FOLDER) folders
// fall back to the settings folder where only that one was published.
std::string published_folder(uint32_t index)
{
    if (index != PK_PATH_CONFIG_FOLDER && pk_store_get_int(kPathEncodingKey, index) != kPathEncodingUtf16)
        index = PK_PATH_CONFIG_FOLDER;
    if (pk_store_get_int(kPathEncodingKey, index) != kPathEncodingUtf16) return std::string();
    const std::u16string wide = pk_store_get_wide_text(kPathKey, index);
    if (wide.empty()) return std::string();
    g_autofree gchar *utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(wide.data()), static_cast<glong>(wide.size()),
                                  nullptr, nullptr, nullptr);
    if (utf8 == nullptr) {
        core_log(CORE_LOG_WARN, kModule, "the published folder %u is not valid UTF-16", index);
        return std::string();
    }
    return std::string(utf8);
}

std::string in_data_folder(const std::string &name, uint32_t index = PK_PATH_CONFIG_FOLDER)
{
    const std::string folder = published_folder(index);
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

// ---- DiskIO ----

template <class Path>
FILE *DiskIO<Path>::open(const Path &path, const Path &mode)
{
    return fopen(path.c_str(), mode.c_str());
}

template <class Path>
void DiskIO<Path>::close(FILE *&file)
{
    if (file == nullptr) return;
    fclose(file);
    file = nullptr;
}

template <class Path>
std::vector<uint8_t> DiskIO<Path>::readBytes(const Path &path)
{
    std::vector<uint8_t> bytes;
    read_file(path, &bytes);
    return bytes;
}

template <class Path>
std::string DiskIO<Path>::readText(const Path &path)
{
    const std::vector<uint8_t> bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

template <class Path>
int DiskIO<Path>::writeBytes(const Path &path, const std::vector<uint8_t> &bytes)
{
    error_ = write_file_atomically(path, bytes.data(), bytes.size());
    return error_ == 0 ? 0 : -1;
}

template <class Path>
int DiskIO<Path>::writeText(const Path &path, const std::string &text)
{
    error_ = write_file_atomically(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    return error_ == 0 ? 0 : -1;
}

template <class Path>
int DiskIO<Path>::copy(const Path &destination, const Path &source)
{
    std::vector<uint8_t> bytes;
    errno = 0;
    if (!read_file(source, &bytes)) {
        error_ = errno != 0 ? errno : EIO;
        return -1;
    }
    return writeBytes(destination, bytes);
}

template <class Path>
int64_t DiskIO<Path>::size(const Path &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) return -1;
    struct stat info;
    const bool ok = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    fclose(file);
    return ok ? static_cast<int64_t>(info.st_size) : -1;
}

template <class Path>
void DiskIO<Path>::remove(const Path &path)
{
    unlink(path.c_str());
}

template <class Path>
int DiskIO<Path>::rename(const Path &source, const Path &destination)
{
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        error_ = errno;
        core_log(CORE_LOG_WARN, kModule, "cannot rename \"%s\" to \"%s\": %s", source.c_str(), destination.c_str(),
                 strerror(error_));
        return -1;
    }
    error_ = 0;
    if (!sync_folder(destination))
        core_log(CORE_LOG_WARN, kModule, "\"%s\" renamed, its folder not synced: %s", destination.c_str(),
                 strerror(errno));
    return 0;
}

template <class Path>
void DiskIO<Path>::removeLeftovers(const Path &path)
{
    const std::string folder = folder_of(path);
    const std::string target = name_of(path);
    DIR *entries = opendir(folder.c_str());
    if (entries == nullptr) return;
    while (const dirent *entry = readdir(entries)) {
        if (!is_temporary_of(entry->d_name, target)) continue;
        struct stat info;
        const std::string leftover = folder + "/" + entry->d_name;
        if (lstat(leftover.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (unlink(leftover.c_str()) == 0)
            core_log(CORE_LOG_INFO, kModule, "removed \"%s\", left by a write that did not end", leftover.c_str());
    }
    closedir(entries);
}

// ---- VeltranaAppPath ----

template <class Path>
Path VeltranaAppPath<Path>::settingsFile()
{
    return in_data_folder(PK_SETTINGS_FILE_NAME);
}

template <class Path>
Path VeltranaAppPath<Path>::codecsFile()
{
    return in_data_folder(PK_CODECS_FILE_NAME);
}

template <class Path>
Path VeltranaAppPath<Path>::spareFile()
{
    return Path();
}

template <class Path>
Path VeltranaAppPath<Path>::avatarFile()
{
    return in_data_folder(PK_AVATAR_FILE_NAME, PK_PATH_DATA_FOLDER);
}

template <class Path>
Path VeltranaAppPath<Path>::filePath(const std::string &name, const std::string &extension)
{
    // Linux file names are UTF-8 already: the name needs no conversion.
    return in_data_folder(name + "." + extension, PK_PATH_CACHE_FOLDER);
}

template class DiskIO<PkPath>;
template class VeltranaAppPath<PkPath>;
