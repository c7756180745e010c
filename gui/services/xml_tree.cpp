/*
 * Holds the structured side of the settings: codec items made of named typed fields, the array
 * that collects such items from flat file entries, and the tree node used for writing. On reading,
 * PkXMLManager offers an entry path to consume, which splits it into item index and field key and
 * passes the text to setField, which hands it to the typed value. Items therefore fill up one
 * field at a time, and their entries must arrive with indexes that grow without gaps. On writing,
 * serializeChildren walks the children that addChild collected.
 */
#include "services/xml_tree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "engine/devices.h"
#include "services/texts.h"

namespace {

const std::string kUuid(PkConstants::kCodecsUuid);
const std::string kMinimum(PkConstants::kCodecsMinimum);
const std::string kMaximum(PkConstants::kCodecsMaximum);

// The index of an item path, read as std::stoi reads it: white space and a
// sign may lead, characters after the digits are ignored.
int read_index(const std::string &text)
{
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long parsed = strtol(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("invalid stoi argument");
    // The int limits matter where long is wider: "3000000000" fits a 64-bit long without ERANGE,
    // yet must not be cut down to an int.
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) throw std::out_of_range("stoi argument out of range");
    return static_cast<int>(parsed);
}

}  // namespace

// ---- containers ----

PkXMLContainer::PkXMLContainer()
{
    fieldMap[kUuid] = std::make_shared<PkXMLUUIDObject>(PkXID::fromText(NONE_ID));
}

PkXMLContainer::PkXMLContainer(const std::string &identifier)
{
    // The identifier is read as hexadecimal digits, like the text in a file, and not as the 32
    // characters of an id.
    auto uuid = std::make_shared<PkXMLUUIDObject>(PkXID());
    uuid->fromString(identifier);
    fieldMap[kUuid] = uuid;
}

// The map is copied but the value objects are shared, so a fromString through the returned map
// changes this container too.
PkXMLObjectMap PkXMLContainer::fields() const
{
    return fieldMap;
}

std::shared_ptr<PkXMLObject> PkXMLContainer::field(const std::string &key) const
{
    const auto it = fieldMap.find(key);
    return it == fieldMap.end() ? nullptr : it->second;
}

// True means that the key exists, not that the text was valid: unfit text may have stored the
// fallback of the value's class. An exception from fromString passes through to the caller.
bool PkXMLContainer::setField(const std::string &key, const std::string &text)
{
    const auto it = fieldMap.find(key);
    if (it == fieldMap.end() || it->second == nullptr) return false;
    it->second->fromString(text);
    return true;
}

PkXMLAudioContainer::PkXMLAudioContainer()
{
    fieldMap[kMinimum] = std::make_shared<PkXMLDimensionObject>();
    fieldMap[kMaximum] = std::make_shared<PkXMLDimensionObject>();
}

PkXMLAudioContainer::PkXMLAudioContainer(const std::string &identifier, const std::string &minimum,
                                         const std::string &maximum)
    : PkXMLContainer(identifier)
{
    fieldMap[kMinimum] = std::make_shared<PkXMLDimensionObject>(pk_audio_format_from_text(minimum));
    fieldMap[kMaximum] = std::make_shared<PkXMLDimensionObject>(pk_audio_format_from_text(maximum));
}

// Gives a fresh item with default fields, not a copy of this one's values; consume relies on this,
// so that fields absent from the file keep their defaults.
std::shared_ptr<PkXMLContainer> PkXMLAudioContainer::clone() const
{
    return std::make_shared<PkXMLAudioContainer>();
}

PkXMLVideoContainer::PkXMLVideoContainer()
{
    fieldMap[kMinimum] = std::make_shared<PkXMLResolutionObject>();
    fieldMap[kMaximum] = std::make_shared<PkXMLResolutionObject>();
}

PkXMLVideoContainer::PkXMLVideoContainer(const std::string &identifier, const std::string &minimum,
                                         const std::string &maximum)
    : PkXMLContainer(identifier)
{
    fieldMap[kMinimum] = std::make_shared<PkXMLResolutionObject>(pk_video_mode_from_text(minimum));
    fieldMap[kMaximum] = std::make_shared<PkXMLResolutionObject>(pk_video_mode_from_text(maximum));
}

std::shared_ptr<PkXMLContainer> PkXMLVideoContainer::clone() const
{
    return std::make_shared<PkXMLVideoContainer>();
}

// ---- array ----

PkXMLArrayObject::PkXMLArrayObject(std::shared_ptr<PkXMLContainer> itemTemplate_, std::string name_)
    : itemTemplate(std::move(itemTemplate_)),
      arrayName(std::move(name_)),
      groupText(PkConstants::kCodecsEncoders),
      itemText(PkConstants::kCodecsEncoder)
{
}

bool PkXMLArrayObject::consume(const std::string &path, const std::string &value)
{
    const std::string prefix = arrayName + std::string(PkConstants::kKeyPathSeparator) + groupText +
                               std::string(PkConstants::kKeyPathSeparator) + itemText +
                               std::string(PkConstants::kListIndexSeparator);
    // The prefix may stand anywhere in the path, so element names in front of it do not matter.
    // What follows has the form index, slash, key: for "2/" and a key, slash is 1 and the index
    // text is "2".
    const size_t at = path.find(prefix);
    if (itemTemplate == nullptr || at == std::string::npos) return false;
    const std::string rest = path.substr(at + prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    const std::string key = rest.substr(slash + 1);
    if (key.empty()) return false;

    // Throws when the index text has no number or is out of range; offer_to_arrays catches that
    // and goes on to the next array.
    const int index = read_index(rest.substr(0, slash));
    // The cast turns a negative index into a huge one, -1 into 4294967295, so one comparison
    // refuses both ends.
    if (static_cast<unsigned>(index) >= PK_XML_ARRAY_INDEX_LIMIT) return false;
    const size_t position = static_cast<size_t>(index);
    // An item already held takes the text in place, so a repeated entry overwrites the earlier
    // one. With two items held, indexes 0 and 1 end here, 2 starts a new item and 3 is refused
    // below.
    if (position < itemList.size()) return itemList[position]->setField(key, value);
    // A gap in the numbering is refused rather than filled: filling it
    // would let one line of a file make a million default items.
    if (position > itemList.size()) return false;
    // Only a field the item has starts a new item: an unknown key must not
    // leave an empty item behind to be counted as an encoder.
    std::shared_ptr<PkXMLContainer> item = itemTemplate->clone();
    if (item == nullptr || !item->setField(key, value)) return false;
    itemList.push_back(std::move(item));
    return true;
}

// The item must not be null, since consume calls setField on held items without checking.
void PkXMLArrayObject::append(std::shared_ptr<PkXMLContainer> item)
{
    itemList.push_back(std::move(item));
}

// ---- tree ----

int PkXMLNode::addChild(std::shared_ptr<PkXMLSubject> child)
{
    // Order counts: serializeChildren posts the records in the order in which children were added.
    childList.push_back(std::move(child));
    return 0;
}
