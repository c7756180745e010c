// The settings file as a person may have edited it: arbitrary bytes read the
// way the program reads its own file, libxml2's recovering mode included,
// into one value of every kind the settings hold and an encoder list.
//
// Input: the file's bytes. Besides surviving, the read must
//   - end as it says it does: 0, or -1 (a file with no taken entry);
//   - give values that survive a save: what was read, written back as the
//     program writes its file and read again, reads the very same;
//   - keep a good field ahead of the damage: the same bytes after a good
//     opening that sets the user's name read that name, unless they set it
//     again themselves.
//
// The runtime and its settings stream live for the fuzzer's life, as in
// the program; the files are kept in memory and dropped after each input.
//
// Does not replay: two runs over the same seeds reach different code of the
// settings objects' shared pointers, in every seed; most likely their
// counts' plain or atomic path, which turns on whether GLib has started
// its worker thread yet.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "core/settings_records.h"
#include "core/system.h"
#include "services/xml_manager.h"
#include "services/xml_objects.h"
#include "services/xml_tree.h"

namespace {

// A broken promise names itself before the abort that libFuzzer reports.
[[noreturn]] void broken(int line, const char *what)
{
    fprintf(stderr, "%s:%d: %s\n", __FILE__, line, what);
    abort();
}
#define require(ok) ((ok) ? (void)0 : broken(__LINE__, #ok))

void quiet(void *, const char *, ...) {}

// Files in memory; every write replaces the file whole.
class MemoryStorage : public IPkStorage<PkPath> {
public:
    FILE *open(const PkPath &, const PkPath &) override { return nullptr; }
    void close(FILE *&file) override { file = nullptr; }
    std::string readText(const PkPath &path) override
    {
        const auto it = files.find(path);
        return it != files.end() ? it->second : std::string();
    }
    int writeText(const PkPath &path, const std::string &text) override
    {
        files[path] = text;
        return 0;
    }
    std::vector<uint8_t> readBytes(const PkPath &path) override
    {
        const std::string text = readText(path);
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    int writeBytes(const PkPath &path, const std::vector<uint8_t> &bytes) override
    {
        files[path] = std::string(bytes.begin(), bytes.end());
        return 0;
    }
    int copy(const PkPath &destination, const PkPath &source) override
    {
        files[destination] = readText(source);
        return 0;
    }
    int64_t size(const PkPath &path) override
    {
        const auto it = files.find(path);
        return it != files.end() ? int64_t(it->second.size()) : -1;
    }
    void remove(const PkPath &path) override { files.erase(path); }
    int rename(const PkPath &source, const PkPath &destination) override
    {
        files[destination] = readText(source);
        files.erase(source);
        return 0;
    }
    void removeLeftovers(const PkPath &) override {}
    int lastError() const override { return 0; }

    std::map<PkPath, std::string> files;
};

const char kName[] = "settings/general/user.info.name";

// The settings as the program maps them: one value of each kind, at the
// paths of the program's own file, and the encoder lists of its codec file.
PkXMLObjectMap settings_map()
{
    PkXMLObjectMap map;
    map["settings/version"] = std::make_shared<PkXMLNumberObject>(1);
    map[kName] = std::make_shared<PkXMLStringObject>();
    map["settings/general/user.capture.mouse.pointer"] = std::make_shared<PkXMLBooleanObject>(true);
    map["settings/general/avatar"] = std::make_shared<PkXMLDataObject>();
    map["settings/streamer/audio.device"] = std::make_shared<PkXMLUUIDObject>(PkXID::fromText("default.device"));
    map["settings/streamer/audio.format"] = std::make_shared<PkXMLDimensionObject>();
    map["settings/streamer/video.resolution"] = std::make_shared<PkXMLResolutionObject>();
    auto profile = std::make_shared<PkXMLResolutionProfileObject>();
    profile->fromString("automatic");
    map["settings/streamer/video.resolution.profile"] = profile;
    auto policy = std::make_shared<PkXMLBitratePolicyObject>();
    policy->fromString("adaptive");
    map["settings/streamer/bitrate.policy"] = policy;
    auto delay = std::make_shared<PkXMLPlaybackObject>();
    delay->fromString("500");
    map["settings/viewer/playback.delay"] = delay;
    map["settings/viewer/video.hue"] = std::make_shared<PkXMLNumberObject>(0);
    map["settings/audio/encoders"] =
        std::make_shared<PkXMLArrayObject>(std::make_shared<PkXMLAudioContainer>(), "audio");
    map["settings/video/encoders"] =
        std::make_shared<PkXMLArrayObject>(std::make_shared<PkXMLVideoContainer>(), "video");
    return map;
}

// Every value's text by its path in the file, the encoders' fields among
// them.
std::map<std::string, std::string> texts_of(const PkXMLObjectMap &map)
{
    std::map<std::string, std::string> texts;
    for (const auto &[path, value] : map) {
        const auto *array = dynamic_cast<const PkXMLArrayObject *>(value.get());
        if (array == nullptr) {
            texts[path] = value->toString();
            continue;
        }
        const std::vector<std::shared_ptr<PkXMLContainer>> items = array->items();
        for (size_t i = 0; i < items.size(); i++)
            for (const auto &[key, field] : items[i]->fields())
                texts["settings/" + array->name() + "/" + array->groupName() + "/" + array->itemName() + "." +
                      std::to_string(i) + "/" + key] = field->toString();
    }
    return texts;
}

// The tree the program writes for these texts: a node per path step, a
// field per text.
PkXMLNode tree_of(const std::map<std::string, std::string> &texts)
{
    PkXMLNode wrapper;
    std::map<std::string, std::shared_ptr<PkXMLNode>> nodes;
    nodes[""] = std::make_shared<PkXMLNode>("settings");
    wrapper.addChild(nodes[""]);
    for (const auto &[path, text] : texts) {
        std::string parent;
        size_t at = path.find('/') + 1;  // below the root
        for (size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
            const std::string here = path.substr(0, slash);
            if (nodes.count(here) == 0) {
                nodes[here] = std::make_shared<PkXMLNode>(path.substr(at, slash - at));
                nodes[parent]->addChild(nodes[here]);
            }
            parent = here;
        }
        nodes[parent]->addChild(std::make_shared<PkXMLField>(path.substr(at), text));
    }
    return wrapper;
}

MemoryStorage &storage()
{
    static MemoryStorage made;
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every skipped entry of a broken file is a warning; at hundreds of
    // inputs a second that is most of the time spent. Errors still show.
    setenv("VELTRANA_LOG", "error", 0);
    require(core_system_start(0) == CORE_OK);
    require(core_settings_stream_start() == CORE_OK);
    xmlSetGenericErrorFunc(nullptr, quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MemoryStorage &disk = storage();
    PkXMLManager &manager = *PkXMLManager::instance();
    const std::string text(reinterpret_cast<const char *>(data), size);

    disk.files["settings.xml"] = text;
    PkXMLObjectMap read = settings_map();
    uint64_t skipped = 0;
    bool wellFormed = false;
    const int result = manager.readXmlSettings(disk, "settings.xml", read, &skipped, &wellFormed);
    require(result == 0 || result == -1);
    if (size == 0) require(result == -1 && !wellFormed);

    // What was read is saved and read again. A read with no taken entry
    // left the defaults, whose save is the same for every such input.
    if (result == 0) {
        const std::map<std::string, std::string> texts = texts_of(read);
        require(manager.writeXmlSettings(disk, "saved.xml", tree_of(texts)) == 0);
        PkXMLObjectMap again = settings_map();
        bool savedWellFormed = false;
        require(manager.readXmlSettings(disk, "saved.xml", again, nullptr, &savedWellFormed) == 0 && savedWellFormed);
        require(texts_of(again) == texts);
    }

    // A good field ahead of the damage is kept.
    if (text.find("user.info.name") == std::string::npos) {
        disk.files["settings.xml"] =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings><general><user.info.name value=\"kept\"/>"
            "</general>" + text;
        PkXMLObjectMap kept = settings_map();
        require(manager.readXmlSettings(disk, "settings.xml", kept) == 0);
        require(kept.at(kName)->toString() == "kept");
    }
    disk.files.clear();
    return 0;
}
