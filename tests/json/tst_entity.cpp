/*
 * Tests the minijson entity classes through their public API: typed views and value conversions,
 * lookups that fall back to defaults, adding, setting, removing and merging members, cloning,
 * number and string texts, and memory accounting. The small helpers at the top parse a text into
 * an owned tree, write it compactly and catch a CException as its message, so each check compares
 * plain text. Mirror models a tree in standard containers, difference walks a tree beside its
 * mirror, and EditRun drives thousands of seeded random edits on both and stops at the first
 * mismatch. Slots that probe the arena's blocks do their work inside outsideQt.
 */
#include "json/minijson.h"

#include <QtTest>

#include <QThread>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using minijson::CArray;
using minijson::CEntity;
using minijson::CException;
using minijson::CNumber;
using minijson::CObject;

namespace {

// Uses a fresh parser for each call and wraps the returned pointer, so the caller owns the whole
// tree and frees it when the unique_ptr goes.
std::unique_ptr<CEntity> parse(const char *text)
{
    minijson::CParser parser;
    return std::unique_ptr<CEntity>(parser.Parse(text));
}

// Writes with no indentation, so the texts compared below hold no whitespace; as the tests show,
// an object's members come out in the order of their keys, not in the order of adding.
std::string compact(const CEntity &entity)
{
    return entity.ToString(false, "", 0);
}

// Lists member names by position, which follows the order of adding. This is why the tests compare
// names() as well as compact(): the two orders differ.
QStringList names(const CObject &object)
{
    QStringList list;
    for (int i = 0; i < object.Count(); ++i)
        list << QString::fromStdString(object.MemberNameByIndex(i));
    return list;
}

// The message of what `operation` throws, or "no exception".
template <typename Operation> QByteArray thrown(Operation operation)
{
    // Catches only CException, so any other exception still leaves the slot and fails the test,
    // rather than being read as a message.
    try {
        operation();
    } catch (const CException &exception) {
        return QByteArray::fromStdString(exception.message);
    }
    // Returned as a plain text so that a caller can compare it with an expected message in one
    // QCOMPARE, whatever the operation is.
    return "no exception";
}

// Runs `work` on a thread of its own and waits for it. The sanitizer build's suppressions of
// Qt's own leaks match every stack that passes through Qt, as a test slot's does, so a leak
// of the library shows only when it was allocated elsewhere.
template <typename Work> void outsideQt(Work work)
{
    // Joins before returning, so captured references stay valid for the whole run. An exception
    // escaping `work` ends the process, because std::thread calls std::terminate for it.
    std::thread(work).join();
}

// One entity of each kind, as the parser makes them: [{}, [], "s", 1, true, null].
const char *const kEachKind = "[{},[],\"s\",1,true,null]";

// A tree kept in plain containers beside a tree of the library and edited the same way, so
// that a run of random edits can be checked step by step.
struct Mirror
{
    // The order matters: someValue builds leaf kinds as String plus 0 to 3, so String, Number,
    // Boolean and Null must stay the last four, in that order.
    enum Kind { Object, Array, String, Number, Boolean, Null };
    Kind kind = Null;
    std::string text; // of a string or a number
    // Read only for a Boolean; someValue draws it for every kind and the other kinds ignore it.
    bool value = false;
    std::vector<std::string> keys; // of an object, in the order of adding
    std::vector<Mirror> children; // the values of an object, the elements of an array

    // Linear scan over the keys in adding order, so the returned position is the same one the
    // library's object uses for the member; -1 when absent.
    int find(const std::string &key) const
    {
        const auto found = std::find(keys.begin(), keys.end(), key);
        return found == keys.end() ? -1 : int(found - keys.begin());
    }

    // Arrays have no keys, so only an object's keys are erased. The caller must pass a position
    // inside the children.
    void remove(int position)
    {
        if (kind == Object)
            keys.erase(keys.begin() + position);
        children.erase(children.begin() + position);
    }

    // The positions of the members in the order of their keys.
    std::vector<int> keyOrder() const
    {
        // Starts from the positions 0..n-1 and sorts them by their keys with std::string's
        // byte-wise less-than. The keys of one object are unique, so the order is total. Example:
        // keys {"b","a","c"} give {1,0,2}.
        std::vector<int> order(keys.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = int(i);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
        return order;
    }

    // As the writer writes it: the members in the order of their keys.
    std::string json() const
    {
        // Mirrors the library's compact writer. Texts are written without escaping, which holds
        // for the repeated lowercase letters someText makes. Example: keys {"b","a"} with numbers
        // "1","2" give {"a":2,"b":1}.
        std::string out;
        switch (kind) {
        case Object:
            out = "{";
            for (int i : keyOrder())
                out += (out.size() > 1 ? ",\"" : "\"") + keys[i] + "\":" + children[i].json();
            return out + "}";
        case Array:
            out = "[";
            for (const Mirror &child : children)
                out += (out.size() > 1 ? "," : "") + child.json();
            return out + "]";
        case String:
            return "\"" + text + "\"";
        case Number:
            return text;
        case Boolean:
            return value ? "true" : "false";
        // Breaks out to the shared return of "null" below.
        case Null:
            break;
        }
        return "null";
    }

    // A parse of the written text adds the members in the order of their keys.
    void sortKeys()
    {
        // Children are sorted first, so arrays keep their element order while the objects inside
        // them are reordered too.
        for (Mirror &child : children)
            child.sortKeys();
        // Only an object's own members get reordered; an array or a leaf stops here, after its
        // children.
        if (kind != Object)
            return;
        std::vector<std::string> sortedKeys;
        std::vector<Mirror> sortedChildren;
        // Moves each key and child out in key order; the moved-from vectors are replaced whole
        // just below, so the emptied entries never get read.
        for (int i : keyOrder()) {
            sortedKeys.push_back(std::move(keys[size_t(i)]));
            sortedChildren.push_back(std::move(children[size_t(i)]));
        }
        keys = std::move(sortedKeys);
        children = std::move(sortedChildren);
    }

    // Counts this entity and every descendant, a leaf counting 1. Example: [1,{"a":true}] gives 1
    // + 1 + (1 + 1) = 4.
    size_t size() const
    {
        size_t total = 1;
        for (const Mirror &child : children)
            total += child.size();
        return total;
    }
};

// Where an entity differs from its mirror, or empty.
std::string difference(const CEntity &entity, const Mirror &mirror, const std::string &path)
{
    // Each mirror kind must be matched by exactly one Is* predicate; a mismatch stops the walk
    // here, so the typed views used below cannot throw.
    const bool kindMatches = (mirror.kind == Mirror::Object && entity.IsObject())
        || (mirror.kind == Mirror::Array && entity.IsArray())
        || (mirror.kind == Mirror::String && entity.IsString())
        || (mirror.kind == Mirror::Number && entity.IsNumber())
        || (mirror.kind == Mirror::Boolean && entity.IsBoolean())
        || (mirror.kind == Mirror::Null && entity.IsNull());
    if (!kindMatches)
        return path + ": kind";
    std::string found;
    switch (mirror.kind) {
    case Mirror::Object: {
        const CObject &object = entity.Object();
        // Compares counts before walking, so that indexing mirror.keys by the object's positions
        // stays in range.
        if (object.Count() != int(mirror.keys.size()))
            return path + ": count " + std::to_string(object.Count());
        // Stops at the first nested difference; `found` carries it out of the loop.
        for (int i = 0; i < object.Count() && found.empty(); ++i) {
            const std::string &key = mirror.keys[size_t(i)];
            const Mirror &child = mirror.children[size_t(i)];
            // The object's positions must follow the mirror's order of adding, including after
            // removals and moves to the end.
            if (object.MemberNameByIndex(i) != key)
                return path + ": name at " + std::to_string(i);
            // Both the lookup by key and the lookup by position must name the same entity, which
            // checks the object's key index against its member list.
            if (object.Member(key) != &object.EntityAtIndex(i) || !object.HasMember(key.c_str()))
                return path + ": lookup of " + key;
            // The "?" fallback is not a text that someText makes, so a lookup that wrongly fell
            // back shows here.
            if (child.kind == Mirror::String && object.StringMember(key, "?") != child.text)
                return path + ": StringMember " + key;
            // Paths grow like root.k3[2], so a reported difference names where in the tree it
            // lies.
            found = difference(object.EntityAtIndex(i), child, path + "." + key);
        }
        return found;
    }
    case Mirror::Array: {
        const CArray &array = entity.Array();
        if (array.Count() != int(mirror.children.size()))
            return path + ": count " + std::to_string(array.Count());
        for (int i = 0; i < array.Count() && found.empty(); ++i) {
            const Mirror &child = mirror.children[size_t(i)];
            // Checks the typed lookup by position as well as the entity itself, again with a
            // fallback no generated text can equal.
            if (child.kind == Mirror::String && array.StringAtIndex(i, "?") != child.text)
                return path + ": StringAtIndex " + std::to_string(i);
            found = difference(array.EntityAtIndex(i), child, path + "[" + std::to_string(i) + "]");
        }
        return found;
    }
    case Mirror::String:
        // `found` is still empty here, so it serves as the empty result.
        return entity.StringValue() == mirror.text ? found : path + ": text";
    case Mirror::Number:
        // Numbers are compared as written text, because the mirror keeps the text the setter is
        // expected to write, not a value.
        return compact(entity) == mirror.text ? found : path + ": number " + compact(entity);
    case Mirror::Boolean:
        return entity.BoolValue() == mirror.value ? found : path + ": value";
    // Nothing to compare: the kind check alone covers a null.
    case Mirror::Null:
        break;
    }
    return found;
}

// Random edits through the public API on a tree and on its mirror, from a fixed seed. Besides
// the tree edited, an object of a tree of its own is merged from now and then, and that tree
// is replaced (and the old one destroyed) now and then, so copies must not share its arena.
class EditRun
{
public:
    // The fixed seed makes every row replay the same edits, so a failure reported as "step N" can
    // be reproduced.
    EditRun(std::uint32_t seed, std::unique_ptr<CEntity> root, Mirror mirror)
        : m_random(seed)
        , m_root(std::move(root))
        , m_mirror(std::move(mirror))
    {
        // The other tree starts as an empty object, so a merge always has a source even before any
        // copy replaced it.
        m_other.reset(new CObject);
        m_otherMirror.kind = Mirror::Object;
    }

    // What went wrong in `steps` edits, or empty.
    std::string run(int steps)
    {
        // Stops at the first failure and names the step. Every edit is checked, but a full walk of
        // the tree runs only now and then.
        for (int step = 0; step < steps; ++step) {
            const std::string found = edit();
            if (!found.empty())
                return "step " + std::to_string(step) + ": " + found;
            // Walks the whole tree every 8th step, or every step while it holds fewer than 200
            // entities, since walking a big tree at every step costs much more than the edits.
            if (step % 8 == 0 || m_size < 200) {
                const std::string differs = difference(*m_root, m_mirror, "root");
                if (!differs.empty())
                    return "step " + std::to_string(step) + ": " + differs;
            }
            // The written text is checked more rarely, every 64th step, since it writes the whole
            // tree.
            if (step % 64 == 0 && compact(*m_root) != m_mirror.json())
                return "step " + std::to_string(step) + ": written text";
        }
        // A last full check of the written text and of the structure, whatever the step count.
        if (compact(*m_root) != m_mirror.json())
            return "written text at the end";
        return difference(*m_root, m_mirror, "root");
    }

private:
    // Pointers into the tree and into the mirror for one object or array, with its depth from the
    // root, which is 0. They hold only until the next edit, which may free entities or reallocate
    // mirror vectors, so edit() rebuilds the list first.
    struct Container
    {
        CEntity *entity;
        Mirror *mirror;
        int depth;
    };

    // Trees stay below this many entities; past it, edits cut them down.
    static constexpr size_t kMaxSize = 3000;
    // Containers this deep get no growing edits, so nesting stays bounded.
    static constexpr int kMaxDepth = 6;

    // A draw in [0, bound); a bound of 0 gives 0 instead of a modulo by zero.
    std::uint32_t below(size_t bound) { return bound == 0 ? 0 : std::uint32_t(m_random() % bound); }

    // Preorder walk over containers only. Position i of the mirror's children is position i of the
    // entity, which operator[](int) reaches for objects as well as arrays.
    void collect(CEntity &entity, Mirror &mirror, int depth)
    {
        m_containers.push_back({ &entity, &mirror, depth });
        for (size_t i = 0; i < mirror.children.size(); ++i) {
            Mirror &child = mirror.children[i];
            if (child.kind == Mirror::Object || child.kind == Mirror::Array)
                collect(entity[int(i)], child, depth + 1);
        }
    }

    // Texts around every size the storage cares about: a std::string's own room, the exact
    // and the power-of-two size classes of the arena, its largest pooled block.
    std::string someText()
    {
        // One draw in 16 picks one of the large sizes, the rest one of the small ones.
        static const int kSizes[] = { 0, 1, 7, 8, 15, 16, 17, 24, 100, 232, 240, 241, 300 };
        static const int kLargeSizes[] = { 16367, 16368, 16400 };
        const int size = below(16) == 0 ? kLargeSizes[below(std::size(kLargeSizes))]
                                        : kSizes[below(std::size(kSizes))];
        // One lowercase letter repeated, so the text needs no escaping when written.
        return std::string(size_t(size), char('a' + below(26)));
    }

    // Draws 0..119: 0 gives the empty key, 1 a 300-character key, and 2..119 give "k2".."k119".
    // Example: a draw of 57 gives "k57".
    std::string someKey()
    {
        // Enough keys for an object to pass the size from which it keeps an index.
        const std::uint32_t pick = below(120);
        if (pick == 0)
            return std::string();
        if (pick == 1)
            return std::string(300, 'q');
        return "k" + std::to_string(pick);
    }

    // Sets a number through `set` (given an int, a float or a double) and returns the text
    // the setter writes: "%f" of values with 1 to 22 digits before the point spans the room
    // in the entity, 14 bytes on a 64-bit target and 10 on a 32-bit one.
    template <typename Set> std::string someNumber(Set set)
    {
        // Drawn for every case, but only the float and double cases use it.
        const bool negative = below(2) == 0;
        switch (below(3)) {
        // Any 32-bit draw converted to int, negatives included. The int setter writes it the way
        // std::to_string does.
        case 0: {
            const int value = int(m_random());
            set(value);
            return std::to_string(value);
        }
        // whole is below 2^20, so whole + 0.5 needs at most 21 significant bits and a float holds
        // it exactly. Example: whole 3 with negative set gives -3.5f, written "-3.500000".
        case 1: {
            // Exact in a float.
            const int whole = int(below(1 << 20));
            set((negative ? -1.0f : 1.0f) * (float(whole) + 0.5f));
            return (negative ? "-" : "") + std::to_string(whole) + ".500000";
        }
        // Example: draws giving digit 5 and 3 zeros make "5000", set as 5000.0 and expected as
        // "5000.000000", or "-5000.000000" when negative.
        default: {
            // A digit and zeros, exact in a double up to 21 zeros.
            std::string digits = std::to_string(1 + below(9)) + std::string(below(22), '0');
            set((negative ? -1.0 : 1.0) * std::stod(digits));
            return (negative ? "-" : "") + digits + ".000000";
        }
        }
    }

    // Overloads chosen by the argument type of someNumber's generic lambdas, so one callback
    // reaches SetInt, SetFloat or SetDouble.
    static void setIn(CNumber &number, int value) { number.SetInt(value); }
    static void setIn(CNumber &number, float value) { number.SetFloat(value); }
    static void setIn(CNumber &number, double value) { number.SetDouble(value); }

    // A value of a random kind, made by `add`, which fills in the number's text.
    template <typename Add> Mirror someValue(bool containers, Add add)
    {
        // With containers any of the six kinds; without, only String, Number, Boolean or Null,
        // counted on from String.
        Mirror value;
        value.kind = containers ? Mirror::Kind(below(6)) : Mirror::Kind(Mirror::String + below(4));
        // Only a string gets its text here; a number's text comes back from someNumber inside
        // `add`.
        if (value.kind == Mirror::String)
            value.text = someText();
        value.value = below(2) == 0;
        // Called after text and value are drawn, so `add` can build the library entity from them
        // and fill in a number's text.
        add(value);
        return value;
    }

    // Changes a leaf in place; a string's text is checked through the reference read before.
    std::string editLeaf(CEntity &leaf, Mirror &mirror)
    {
        switch (mirror.kind) {
        case Mirror::String: {
            // Taken before the edit: the string test slots expect this reference to show the new
            // text afterwards.
            const std::string &held = leaf.StringValue();
            mirror.text = someText();
            // Both setter overloads are drawn, the std::string one and the const char* one.
            if (below(2) == 0)
                leaf.String().SetValue(mirror.text);
            else
                leaf.String().SetValue(mirror.text.c_str());
            return held == mirror.text ? std::string() : "reference to an edited string";
        }
        case Mirror::Number:
            mirror.text = someNumber([&](auto value) { setIn(leaf.Number(), value); });
            break;
        case Mirror::Boolean:
            // Flipped, so a boolean edit always changes the value.
            mirror.value = !mirror.value;
            leaf.Boolean().SetValue(mirror.value);
            break;
        // Containers and nulls are left as they are: there is no leaf value to change.
        default:
            break;
        }
        return std::string();
    }

    std::string editObject(CObject &object, Mirror &mirror, bool grow)
    {
        // Half the time, when the object has members, an existing key; otherwise a random key that
        // may or may not already be taken.
        const std::string key = mirror.keys.empty() || below(2) == 0
            ? someKey()
            : mirror.keys[below(mirror.keys.size())];
        // Points into `key`, which lives until the method returns.
        const char *const k = key.c_str();
        const int position = mirror.find(key);
        // Without growing only cases 0 to 5 run: removals, leaf edits, sets and adds. With
        // growing, 6 adds as well, 7 and 8 fall to the default merge and 9 adds in bulk.
        switch (below(grow ? 10 : 6)) {
        case 0:
            // Most members go, which leaves an object that keeps an index with more holes
            // than members.
            for (int i = int(mirror.keys.size()) - 1; i >= 0; --i) {
                if (below(5) == 0)
                    continue;
                // A key taken from the mirror must be present, so RemoveMember has to report true.
                if (!object.RemoveMember(mirror.keys[size_t(i)].c_str()))
                    return "RemoveMember " + mirror.keys[size_t(i)];
                mirror.remove(i);
            }
            return std::string();
        case 1:
            // RemoveMember must report true exactly when the key was present, whatever the key.
            if (object.RemoveMember(k) != (position >= 0))
                return "RemoveMember " + key;
            if (position >= 0)
                mirror.remove(position);
            return std::string();
        case 2:
        case 3:
            // Nothing to edit in an empty object.
            if (mirror.keys.empty())
                return std::string();
            {
                const int at = int(below(mirror.keys.size()));
                // Positions in the mirror and in the object agree, as difference checks.
                return editLeaf(object.EntityAtIndex(at), mirror.children[size_t(at)]);
            }
        case 4: {
            // Set: a member of the same kind changes in place, one of another goes to the end.
            Mirror value;
            // One of three setters drawn; each records in `value` what it set.
            switch (below(3)) {
            case 0:
                value.kind = Mirror::String;
                value.text = someText();
                object.SetString(k, value.text.c_str());
                break;
            case 1:
                value.kind = Mirror::Number;
                value.text = someNumber([&](auto number) { object.SetNumber(k, number); });
                break;
            default:
                value.kind = Mirror::Boolean;
                value.value = below(2) == 0;
                object.SetBoolean(k, value.value);
                break;
            }
            // A set of the same kind keeps the member's position; otherwise it leaves its place
            // and is appended, as settingReplacesOrMovesMembers shows. Example: member "c" boolean
            // at position 2, set as a number, moves to the end.
            if (position >= 0 && mirror.children[size_t(position)].kind == value.kind) {
                mirror.children[size_t(position)] = std::move(value);
                return std::string();
            }
            if (position >= 0)
                mirror.remove(position);
            mirror.keys.push_back(key);
            mirror.children.push_back(std::move(value));
            return std::string();
        }
        case 5:
        case 6: {
            // Adding under a taken key changes nothing.
            bool added = false;
            // The lambda both adds the member to the library object and fills in a number's text
            // in the mirror value.
            Mirror value = someValue(true, [&](Mirror &made) {
                switch (made.kind) {
                case Mirror::String:
                    added = object.AddString(k, made.text) != nullptr;
                    break;
                case Mirror::Number:
                    // someNumber returns the text the setter is expected to write, which becomes
                    // the mirror's text.
                    made.text = someNumber(
                        [&](auto number) { added = object.AddNumber(k, number) != nullptr; });
                    break;
                case Mirror::Boolean:
                    added = object.AddBoolean(k, made.value) != nullptr;
                    break;
                case Mirror::Null:
                    added = object.AddNull(k) != nullptr;
                    break;
                case Mirror::Object:
                    added = object.AddObject(k) != nullptr;
                    break;
                case Mirror::Array:
                    added = object.AddArray(k) != nullptr;
                    break;
                }
            });
            // Adding must succeed exactly when the key was absent; a refused add leaves the old
            // member untouched.
            if (added != (position < 0))
                return "Add under " + key;
            if (added) {
                mirror.keys.push_back(key);
                mirror.children.push_back(std::move(value));
            }
            return std::string();
        }
        case 9:
            // Many members one at a time.
            for (int i = 0; i < 60; ++i) {
                // With at most 120 distinct keys, many of the 60 tries hit taken keys and are
                // refused; only accepted ones reach the mirror.
                const std::string added = someKey();
                if (object.AddBoolean(added.c_str(), true) == nullptr)
                    continue;
                mirror.keys.push_back(added);
                // A default Mirror is a Null, so kind and value are set after it is placed.
                mirror.children.emplace_back();
                mirror.children.back().kind = Mirror::Boolean;
                mirror.children.back().value = true;
            }
            return std::string();
        default:
            return merge(object, mirror);
        }
    }

    // Merges an object of this tree (the object itself, one inside it, around it or beside
    // it) or of the other tree.
    std::string merge(CObject &object, Mirror &mirror)
    {
        // The other tree is the default source, used one time in three.
        CObject *source = &m_other->Object();
        const Mirror *sourceMirror = &m_otherMirror;
        // Two times in three, an object of this tree: possibly the target itself, one inside it,
        // one around it, or one beside it.
        if (below(3) != 0) {
            std::vector<const Container *> objects;
            for (const Container &container : m_containers) {
                if (container.mirror->kind == Mirror::Object)
                    objects.push_back(&container);
            }
            // Never empty: the target object is itself among the containers collected for this
            // edit.
            const Container &picked = *objects[below(objects.size())];
            source = &picked.entity->Object();
            sourceMirror = picked.mirror;
        }
        // As it was before the merge changes anything, the source itself maybe.
        const Mirror from = *sourceMirror;
        const bool overwrite = below(2) == 0;
        object.Merge(*source, overwrite);
        // New keys are appended in the source's key order; a taken key keeps its position and
        // changes only with overwrite. Example: source {"z":1,"a":2} merged into {"a":0} appends
        // "z" last.
        for (int i : from.keyOrder()) {
            const int position = mirror.find(from.keys[size_t(i)]);
            if (position < 0) {
                mirror.keys.push_back(from.keys[size_t(i)]);
                mirror.children.push_back(from.children[size_t(i)]);
            } else if (overwrite) {
                mirror.children[size_t(position)] = from.children[size_t(i)];
            }
        }
        return std::string();
    }

    std::string editArray(CArray &array, Mirror &mirror, bool grow)
    {
        // Read before any removal, so the loops below count from the starting size.
        const int count = int(mirror.children.size());
        // Without growing only removals and leaf edits, cases 0 to 3; with growing, 4 and 5 add
        // and 6 falls to the burst below.
        switch (below(grow ? 7 : 4)) {
        case 0: {
            // Now and then an index out of range, which changes nothing.
            const int index = int(below(size_t(count) + 1));
            if (index == count)
                return thrown([&] { array.RemoveAtIndex(index); }) == "index out of range"
                    ? std::string()
                    : "RemoveAtIndex out of range";
            array.RemoveAtIndex(index);
            mirror.remove(index);
            return std::string();
        }
        case 1:
            // Emptied from the back or the front, to grow again from nothing.
            if (below(4) == 0) {
                const bool fromFront = below(2) == 0;
                // Both index choices stay in range: 0 always, and left - 1 is the last element as
                // the array shrinks.
                for (int left = count; left > 0; --left)
                    array.RemoveAtIndex(fromFront ? 0 : left - 1);
                mirror.children.clear();
            }
            return std::string();
        case 2:
        case 3:
            // Nothing to edit in an empty array.
            if (count == 0)
                return std::string();
            {
                const int at = int(below(size_t(count)));
                return editLeaf(array.EntityAtIndex(at), mirror.children[size_t(at)]);
            }
        case 4:
        case 5: {
            // The lambda appends the library element; only a number needs its text filled back
            // into the mirror.
            Mirror value = someValue(true, [&](Mirror &made) {
                switch (made.kind) {
                case Mirror::String:
                    if (below(2) == 0)
                        array.AddString(made.text);
                    else
                        array.AddString(made.text.c_str());
                    break;
                case Mirror::Number:
                    made.text = someNumber([&](auto number) { array.AddNumber(number); });
                    break;
                case Mirror::Boolean:
                    array.AddBoolean(made.value);
                    break;
                case Mirror::Null:
                    array.AddNull();
                    break;
                case Mirror::Object:
                    array.AddObject();
                    break;
                case Mirror::Array:
                    array.AddArray();
                    break;
                }
            });
            mirror.children.push_back(std::move(value));
            return std::string();
        }
        default: {
            // Past the pool's largest block of element pointers now and then.
            const int burst = m_size < 500 && below(4) == 0 ? 2100 : 1 + int(below(40));
            for (int i = 0; i < burst; ++i) {
                array.AddNumber(i);
                mirror.children.emplace_back();
                mirror.children.back().kind = Mirror::Number;
                mirror.children.back().text = std::to_string(i);
            }
            return std::string();
        }
        }
    }

    std::string edit()
    {
        // Rebuilt at each edit, since the previous one may have freed entities or moved mirror
        // vectors.
        m_containers.clear();
        collect(*m_root, m_mirror, 0);
        // Taken before this edit; growth limits and check frequency read it.
        m_size = m_mirror.size();
        // Of 100: 0 and 1 clone the root, 2 and 3 reparse it, 4 copies a leaf out, 5 copies a
        // container into the other tree, and the rest edit a container.
        const std::uint32_t pick = below(100);
        if (pick < 2) {
            // Clone runs before reset destroys the old root. The mirror is left as it is: a clone
            // keeps the order of adding, as clonesDeeply checks.
            m_root.reset(m_root->Clone());
            return std::string();
        }
        if (pick < 4) {
            // A parse hands a big top-level array the parser's own list of elements.
            m_root = parse(compact(*m_root).c_str());
            m_mirror.sortKeys();
            return std::string();
        }
        const Container &picked = m_containers[below(m_containers.size())];
        // An empty container at pick 4 falls through to the copy case below.
        if (pick < 5 && !picked.mirror->children.empty()) {
            // A leaf copied out of its tree lives on its own: checked, edited, checked again.
            const int at = int(below(picked.mirror->children.size()));
            Mirror leafMirror = picked.mirror->children[size_t(at)];
            // Only leaves are copied out here; a container child ends the edit unchanged.
            if (leafMirror.kind == Mirror::Object || leafMirror.kind == Mirror::Array)
                return std::string();
            // The clone owns itself: its edits must not touch the tree, which later checks of the
            // tree confirm.
            std::unique_ptr<CEntity> leaf((*picked.entity)[at].Clone());
            std::string differs = difference(*leaf, leafMirror, "leaf");
            if (differs.empty())
                differs = editLeaf(*leaf, leafMirror);
            // The edited leaf is checked again after editLeaf.
            return differs.empty() ? difference(*leaf, leafMirror, "edited leaf") : differs;
        }
        if (pick < 6) {
            // A copy in a tree of its own, checked, and then the other tree for merges.
            std::unique_ptr<CEntity> copy(picked.entity->Clone());
            const std::string differs = difference(*copy, *picked.mirror, "copy");
            if (!differs.empty() || !picked.entity->IsObject() || picked.mirror->size() > 500)
                return differs;
            // The old other tree is destroyed here, so members merged from it earlier must not
            // depend on it.
            m_other = std::move(copy);
            m_otherMirror = *picked.mirror;
            return std::string();
        }
        // Growing edits stop past the size limit or at the depth limit, which keeps the run
        // bounded.
        const bool grow = m_size < kMaxSize && picked.depth < kMaxDepth;
        if (picked.mirror->kind == Mirror::Object)
            return editObject(picked.entity->Object(), *picked.mirror, grow);
        return editArray(picked.entity->Array(), *picked.mirror, grow);
    }

    // Seeded once; every draw in the run comes from it in order.
    std::mt19937 m_random;
    std::unique_ptr<CEntity> m_root;
    Mirror m_mirror;
    std::unique_ptr<CEntity> m_other;
    Mirror m_otherMirror;
    std::vector<Container> m_containers;
    // Updated at the start of each edit, before the edit changes the tree.
    size_t m_size = 0;
};

} // namespace

// Each slot with a _data sibling runs once per row that the sibling adds.
class TestEntity : public QObject
{
    Q_OBJECT

private slots:
    void typedViewsAndValues_data();
    void typedViewsAndValues();
    void convertsNumberTexts_data();
    void convertsNumberTexts();
    void indexesAndKeys_data();
    void indexesAndKeys();
    void objectLookupsFallBackToDefaults();
    void arrayLookupsFallBackToDefaults();
    void addingKeepsExistingMembers();
    void settingReplacesOrMovesMembers();
    void removingMembersKeepsLookupsRight();
    void mergesObjects();
    void mergesFromItsOwnTree();
    void formatsNumbers_data();
    void formatsNumbers();
    void numberTextsOfEveryLengthSurviveEdits_data();
    void numberTextsOfEveryLengthSurviveEdits();
    void stringTextsOfEveryLengthSurviveEdits_data();
    void stringTextsOfEveryLengthSurviveEdits();
    void stringReferenceDiesWithAnEditOfItsText_data();
    void stringReferenceDiesWithAnEditOfItsText();
    void clonesDeeply();
    void editsArrays();
    void emptyAndGrowingContainersKeepTheirTreesArena();
    void bigArraysSurviveEdits_data();
    void bigArraysSurviveEdits();
    void cutsLongMessages();
    void deepHandBuiltTreeOverflowsTheStack();
    void editsLargeObjectsOneMemberAtATime_data();
    void editsLargeObjectsOneMemberAtATime();
    void keysAbovePoolBlockSizeLeak_data();
    void keysAbovePoolBlockSizeLeak();
    void memoryUsageFollowsBigTextsAndTheirCopies();
    void randomEditsMatchAMirror_data();
    void randomEditsMatchAMirror();
};

// The index picks an element of kEachKind; the kind is the one that element must report.
void TestEntity::typedViewsAndValues_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("kind");

    QTest::newRow("object") << 0 << QByteArray("Object");
    QTest::newRow("array") << 1 << QByteArray("Array");
    QTest::newRow("string") << 2 << QByteArray("String");
    QTest::newRow("number") << 3 << QByteArray("Number");
    QTest::newRow("boolean") << 4 << QByteArray("Boolean");
    QTest::newRow("null") << 5 << QByteArray("Null");
}

void TestEntity::typedViewsAndValues()
{
    QFETCH(int, index);
    QFETCH(QByteArray, kind);

    // Parsed anew for each row; the element is read through the root array by position.
    const std::unique_ptr<CEntity> root = parse(kEachKind);
    const CEntity &entity = (*root)[index];
    const bool container = kind == "Object" || kind == "Array";

    QCOMPARE(entity.IsObject(), kind == "Object");
    QCOMPARE(entity.IsArray(), kind == "Array");
    QCOMPARE(entity.IsString(), kind == "String");
    QCOMPARE(entity.IsNumber(), kind == "Number");
    QCOMPARE(entity.IsBoolean(), kind == "Boolean");
    QCOMPARE(entity.IsNull(), kind == "Null");

    // For each view name X the non-matching message is "X() failed for non CX entity"; the
    // matching view must not throw.
    const QList<QPair<QByteArray, std::function<void()>>> views = {
        { "Object", [&] { entity.Object(); } },
        { "Array", [&] { entity.Array(); } },
        { "String", [&] { entity.String(); } },
        { "Number", [&] { entity.Number(); } },
        { "Boolean", [&] { entity.Boolean(); } },
        { "Null", [&] { entity.Null(); } },
    };
    for (const auto &view : views) {
        const QByteArray message = view.first + "() failed for non C" + view.first + " entity";
        QCOMPARE(thrown(view.second), view.first == kind ? QByteArray("no exception") : message);
    }

    // The numeric readers go through Number() and so throw its message for any other kind.
    const QByteArray notNumber = "Number() failed for non CNumber entity";
    const bool number = kind == "Number";
    QCOMPARE(thrown([&] { entity.IntValue(); }), number ? "no exception" : notNumber);
    QCOMPARE(thrown([&] { entity.DoubleValue(); }), number ? "no exception" : notNumber);
    QCOMPARE(thrown([&] { entity.FloatValue(); }), number ? "no exception" : notNumber);
    QCOMPARE(thrown([&] { entity.BoolValue(); }),
        kind == "Boolean" ? "no exception" : "Boolean() failed for non CBoolean entity");
    QCOMPARE(thrown([&] { entity.StringValue(); }),
        kind == "String" ? "no exception" : "Called StringValue for non string entity");
    // The nested QCOMPARE runs only when Count doesn't throw: both containers in kEachKind are
    // empty.
    QCOMPARE(thrown([&] { QCOMPARE(entity.Count(), 0); }),
        container ? "no exception" : "Count is not applicable for this type");
    // HasMember doesn't throw for a non-object; it reports false.
    QVERIFY(!entity.HasMember("a"));
    // An object fails with the missing key in the message; any other kind fails before a lookup.
    QCOMPARE(thrown([&] { entity["a"]; }),
        kind == "Object" ? "key 'a' not found in operator[]"
                         : "operator[](key) is only allowed for objects");
    // Both containers are empty, so index 0 is out of bounds for them.
    QCOMPARE(thrown([&] { entity[0]; }),
        container ? "index 0 out of bounds for EntityAtIndex()"
                  : "operator[](int) is only allowed for arrays and objects");
    QCOMPARE(thrown([&] { entity.ObjectMemberNameByIndex(0); }),
        kind == "Object" ? "index 0 out of bounds for MemberNameByIndex()"
                         : "ObjectMemberNameByIndex() is only allowed for objects");
}

void TestEntity::convertsNumberTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("intValue"); // strtol, clamped
    QTest::addColumn<int>("intMember"); // stream extraction
    QTest::addColumn<double>("doubleValue"); // strtod
    QTest::addColumn<double>("doubleMember"); // stream extraction
    QTest::addColumn<float>("floatMember");

    // Example: "7.9" gives 7 for both int readers, since strtol and stream extraction stop at the
    // point.
    QTest::newRow("integer") << QByteArray("7") << 7 << 7 << 7.0 << 7.0 << 7.0f;
    QTest::newRow("fraction read as int") << QByteArray("7.9") << 7 << 7 << 7.9 << 7.9 << 7.9f;
    QTest::newRow("negative") << QByteArray("-12.5") << -12 << -12 << -12.5 << -12.5 << -12.5f;
    QTest::newRow("leading zeros") << QByteArray("007") << 7 << 7 << 7.0 << 7.0 << 7.0f;
    // Past the int range the two readers part: IntValue clamps to 2147483647, while IntMember
    // gives 0.
    QTest::newRow("above int range") << QByteArray("2147483648") << 2147483647 << 0 << 2147483648.0
                                     << 2147483648.0 << 2147483648.0f;
    QTest::newRow("below int range") << QByteArray("-2147483649") << int(-2147483648LL) << 0
                                     << -2147483649.0 << -2147483649.0 << -2147483649.0f;
    QTest::newRow("int bounds") << QByteArray("-2147483648") << int(-2147483648LL)
                                << int(-2147483648LL) << -2147483648.0 << -2147483648.0
                                << -2147483648.0f;
    // An empty text reads as 0 everywhere.
    QTest::newRow("empty text") << QByteArray("") << 0 << 0 << 0.0 << 0.0 << 0.0f;
    QTest::newRow("minus only") << QByteArray("-") << 0 << 0 << 0.0 << 0.0 << 0.0f;
    QTest::newRow("point first") << QByteArray(".5") << 0 << 0 << 0.5 << 0.5 << 0.5f;
    QTest::newRow("two points") << QByteArray("1.2.3") << 1 << 1 << 1.2 << 1.2 << 1.2f;
    // 1e39 overflows a float, so FloatMember gives 0 while the double readers give 1e39.
    QTest::newRow("beyond float range")
        << QByteArray("1" + QByteArray(39, '0')) << 2147483647 << 0 << 1e39 << 1e39 << 0.0f;
    // Past the double range, DoubleValue gives infinity and DoubleMember gives 0.
    QTest::newRow("beyond double range")
        << QByteArray("1" + QByteArray(309, '0')) << 2147483647 << 0 << qInf() << 0.0 << 0.0f;
}

void TestEntity::convertsNumberTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, intValue);
    QFETCH(int, intMember);
    QFETCH(double, doubleValue);
    QFETCH(double, doubleMember);
    QFETCH(float, floatMember);

    // The comma keeps an empty text in the array as an element.
    const std::unique_ptr<CEntity> root = parse("{\"n\":" + text + ",\"a\":[" + text + ",]}");
    const CObject &object = root->Object();
    const CArray &array = *object.ArrayMember("a");
    QCOMPARE(object["n"].IntValue(), intValue);
    QCOMPARE(object["n"].DoubleValue(), doubleValue);
    // FloatValue narrows the double result, so 1e39 reads as float infinity here while FloatMember
    // gives 0.
    QCOMPARE(object["n"].FloatValue(), float(doubleValue));
    // The fallback 99 never comes back: "n" is present and is a number.
    QCOMPARE(object.IntMember("n", 99), intMember);
    QCOMPARE(object.DoubleMember("n", 99), doubleMember);
    QCOMPARE(object.FloatMember("n", 99), floatMember);
    // The element readers must convert the same way as the member readers.
    QCOMPARE(array.IntAtIndex(0, 99), intMember);
    QCOMPARE(array.DoubleAtIndex(0, 99), doubleMember);
    QCOMPARE(array.FloatAtIndex(0, 99), floatMember);
}

void TestEntity::indexesAndKeys_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("entityAtIndex");
    QTest::addColumn<QByteArray>("memberName");

    // Position 0 holds "b" with 1: the first added, though "a" comes first by key.
    QTest::newRow("first") << 0 << QByteArray("1") << QByteArray("b");
    QTest::newRow("last") << 2 << QByteArray("3") << QByteArray("c");
    // A negative index throws like one past the end.
    QTest::newRow("below 0") << -1 << QByteArray("index -1 out of bounds for EntityAtIndex()")
                             << QByteArray("index -1 out of bounds for MemberNameByIndex()");
    QTest::newRow("Count") << 3 << QByteArray("index 3 out of bounds for EntityAtIndex()")
                           << QByteArray("index 3 out of bounds for MemberNameByIndex()");
}

void TestEntity::indexesAndKeys()
{
    QFETCH(int, index);
    QFETCH(QByteArray, entityAtIndex);
    QFETCH(QByteArray, memberName);

    // Positions follow the order of adding, not the order of the keys.
    const std::unique_ptr<CEntity> root = parse("{\"b\":1,\"a\":2,\"c\":3}");
    const CObject &object = root->Object();
    // Returns what `get` produced, or the caught exception's message, so a value and an error
    // compare in one column.
    auto text = [](auto get) {
        try {
            return QByteArray::fromStdString(get());
        } catch (const CException &exception) {
            return QByteArray::fromStdString(exception.message);
        }
    };
    // Four routes must agree: EntityAtIndex, operator[](int) on the root, MemberNameByIndex and
    // ObjectMemberNameByIndex.
    QCOMPARE(text([&] { return compact(object.EntityAtIndex(index)); }), entityAtIndex);
    QCOMPARE(text([&] { return compact((*root)[index]); }), entityAtIndex);
    QCOMPARE(text([&] { return object.MemberNameByIndex(index); }), memberName);
    QCOMPARE(text([&] { return root->ObjectMemberNameByIndex(index); }), memberName);

    // The array expects the same texts for each row, including the out-of-bounds messages.
    const std::unique_ptr<CEntity> array = parse("[1,2,3]");
    QCOMPARE(text([&] { return compact(array->Array().EntityAtIndex(index)); }),
        index == 2 ? QByteArray("3") : entityAtIndex);
    QCOMPARE(text([&] { return compact((*array)[index]); }),
        index == 2 ? QByteArray("3") : entityAtIndex);
}

void TestEntity::objectLookupsFallBackToDefaults()
{
    const std::unique_ptr<CEntity> root
        = parse("{\"s\":\"text\",\"n\":7,\"str7\":\"7\",\"a\":[],\"o\":{},\"t\":true,\"z\":null}");
    const CObject &object = root->Object();
    const std::string fallback = "fallback";

    QVERIFY(object.HasMember("s"));
    QVERIFY(!object.HasMember("missing"));
    QCOMPARE(object.Member("missing"), nullptr);
    QCOMPARE(object.Member("n"), &object["n"]);
    QCOMPARE(object.StringMember("s", fallback), std::string("text"));
    // A wrong kind or a missing key hands back the fallback itself, so its address is compared,
    // not just its text.
    QCOMPARE(&object.StringMember("n", fallback), &fallback);
    QCOMPARE(&object.StringMember("missing", fallback), &fallback);
    QCOMPARE(object.IntMember("n", -1), 7);
    // A string holding "7" is not converted; the fallback comes back.
    QCOMPARE(object.IntMember("str7", -1), -1);
    QCOMPARE(object.IntMember("missing", -1), -1);
    QCOMPARE(object.DoubleMember("s", 2.5), 2.5);
    QCOMPARE(object.FloatMember("t", 2.5f), 2.5f);
    QCOMPARE(object.BoolMember("t", false), true);
    // A number is not read as a boolean; the fallback comes back.
    QCOMPARE(object.BoolMember("n", false), false);
    // The typed member lookups give a pointer to the member's typed view, or nullptr for another
    // kind.
    QCOMPARE(object.NumberMember("n"), &object["n"].Number());
    QCOMPARE(object.NumberMember("s"), nullptr);
    QCOMPARE(object.ArrayMember("a"), &object["a"].Array());
    QCOMPARE(object.ArrayMember("o"), nullptr);
    QCOMPARE(object.ObjectMember("o"), &object["o"].Object());
    QCOMPARE(object.ObjectMember("a"), nullptr);
    QCOMPARE(object.BooleanMember("t"), &object["t"].Boolean());
    QCOMPARE(object.BooleanMember("z"), nullptr);
    QCOMPARE(object.NullMember("z"), &object["z"].Null());
    QCOMPARE(object.NullMember("t"), nullptr);
}

void TestEntity::arrayLookupsFallBackToDefaults()
{
    const std::unique_ptr<CEntity> root = parse("[\"text\",7,[],{},true,null]");
    const CArray &array = root->Array();
    const std::string fallback = "fallback";

    QCOMPARE(array.StringAtIndex(0, fallback), std::string("text"));
    QCOMPARE(&array.StringAtIndex(1, fallback), &fallback);
    // Indexes below 0 or past the end fall back without throwing.
    QCOMPARE(&array.StringAtIndex(-1, fallback), &fallback);
    QCOMPARE(&array.StringAtIndex(6, fallback), &fallback);
    QCOMPARE(array.IntAtIndex(1, -1), 7);
    QCOMPARE(array.IntAtIndex(0, -1), -1);
    QCOMPARE(array.IntAtIndex(6, -1), -1);
    QCOMPARE(array.DoubleAtIndex(-1, 2.5), 2.5);
    QCOMPARE(array.FloatAtIndex(4, 2.5f), 2.5f);
    QCOMPARE(array.BoolAtIndex(4, false), true);
    // A null is not a boolean, so the fallback true comes back.
    QCOMPARE(array.BoolAtIndex(5, true), true);
    QCOMPARE(array.NumberAtIndex(1), &array[1].Number());
    QCOMPARE(array.NumberAtIndex(0), nullptr);
    QCOMPARE(array.ArrayAtIndex(2), &array[2].Array());
    QCOMPARE(array.ArrayAtIndex(3), nullptr);
    QCOMPARE(array.ObjectAtIndex(3), &array[3].Object());
    QCOMPARE(array.ObjectAtIndex(-1), nullptr);
    QCOMPARE(array.BooleanAtIndex(4), &array[4].Boolean());
    QCOMPARE(array.BooleanAtIndex(6), nullptr);
    QCOMPARE(array.NullAtIndex(5), &array[5].Null());
    QCOMPARE(array.NullAtIndex(4), nullptr);
}

void TestEntity::addingKeepsExistingMembers()
{
    CObject object;
    QCOMPARE(object.Count(), 0);
    QVERIFY(object.AddNumber("b", 1));
    QVERIFY(object.AddString("a", "x"));
    // A taken key refuses the add with nullptr and keeps the old value, whatever kind is offered.
    QCOMPARE(object.AddString("a", "y"), nullptr);
    QCOMPARE(object.AddNumber("a", 2.5), nullptr);
    QCOMPARE(object.AddObject("b"), nullptr);
    // A null text is stored as an empty string.
    QVERIFY(object.AddString("nullText", nullptr));
    // A number added with no value has empty text: it is written as nothing after the colon and
    // reads as 0.
    QVERIFY(object.AddNumber("empty"));
    QVERIFY(object.AddNumber("f", 0.25f));
    QVERIFY(object.AddBoolean("t", true));
    QVERIFY(object.AddNull("z"));
    // The add calls for containers return the new container, so it can be filled at once.
    object.AddArray("arr")->AddNumber(1);
    object.AddObject("obj")->AddString("k", "v");

    // Names follow the order of adding; the written text follows key order.
    QCOMPARE(
        names(object), QStringList({ "b", "a", "nullText", "empty", "f", "t", "z", "arr", "obj" }));
    QCOMPARE(compact(object),
        std::string("{\"a\":\"x\",\"arr\":[1],\"b\":1,\"empty\":,\"f\":0.250000,"
                    "\"nullText\":\"\",\"obj\":{\"k\":\"v\"},\"t\":true,\"z\":null}"));
    QCOMPARE(object["empty"].IntValue(), 0);
}

void TestEntity::settingReplacesOrMovesMembers()
{
    const std::unique_ptr<CEntity> root = parse("{\"a\":1,\"b\":\"s\",\"c\":true}");
    CObject &object = root->Object();

    const CEntity *before = &object["a"];
    // Same kind: changed in place, the returned pointer is the old member.
    QCOMPARE(object.SetNumber("a", 5), before);
    QCOMPARE(object.SetString("b", "t"), &object["b"]);
    QCOMPARE(object.SetBoolean("c", false), &object["c"]);
    QCOMPARE(names(object), QStringList({ "a", "b", "c" }));
    QCOMPARE(compact(object), std::string("{\"a\":5,\"b\":\"t\",\"c\":false}"));

    // Each change of kind moves the member to the end: a gives b,c,a; c gives b,a,c; b gives
    // a,c,b; then "new" is appended.
    object.SetString("a", "x");
    object.SetNumber("c", 1.5);
    object.SetBoolean("b", true);
    object.SetNumber("new", 2.0f);
    QCOMPARE(names(object), QStringList({ "a", "c", "b", "new" }));
    QCOMPARE(
        compact(object), std::string("{\"a\":\"x\",\"b\":true,\"c\":1.500000,\"new\":2.000000}"));
}

void TestEntity::removingMembersKeepsLookupsRight()
{
    // Twelve members, so lookups go through the sorted index, which removal must keep.
    CObject object;
    const QStringList keys
        = { "k07", "k03", "k11", "k00", "k09", "k05", "k01", "k10", "k04", "k08", "k02", "k06" };
    for (int i = 0; i < keys.size(); ++i)
        object.AddNumber(keys[i].toLatin1().constData(), i);

    // Removes the members added at positions 4 and 0.
    QVERIFY(object.RemoveMember("k09"));
    QVERIFY(object.RemoveMember("k07"));
    // A second removal of the same key, and a never-added key, both report false.
    QVERIFY(!object.RemoveMember("k07"));
    QVERIFY(!object.RemoveMember("missing"));
    QCOMPARE(object.Count(), 10);
    for (int i = 0; i < keys.size(); ++i) {
        const std::string key = keys[i].toStdString();
        // Every key but the two removed must still be found with its own value.
        QCOMPARE(object.HasMember(key.c_str()), i != 0 && i != 4);
        if (i != 0 && i != 4)
            QCOMPARE(object.IntMember(key, -1), i);
    }
    // Removal closes the gaps: the rest keep their relative order of adding.
    QCOMPARE(names(object),
        QStringList({ "k03", "k11", "k00", "k05", "k01", "k10", "k04", "k08", "k02", "k06" }));
    QCOMPARE(compact(object),
        std::string("{\"k00\":3,\"k01\":6,\"k02\":10,\"k03\":1,\"k04\":8,\"k05\":5,"
                    "\"k06\":11,\"k08\":9,\"k10\":7,\"k11\":2}"));
}

void TestEntity::mergesObjects()
{
    // Added as z, b, a, but merged in key order a, b, z, after the target's own members.
    const std::unique_ptr<CEntity> other = parse("{\"z\":{\"deep\":1},\"b\":\"new\",\"a\":[2]}");

    for (bool overwrite : { false, true }) {
        const std::unique_ptr<CEntity> root = parse("{\"b\":\"old\",\"c\":0}");
        root->Object().Merge(other->Object(), overwrite);
        // New keys follow in the order of other's keys, not of its adding.
        QCOMPARE(names(root->Object()), QStringList({ "b", "c", "a", "z" }));
        // A taken key keeps the target's value unless overwrite is set.
        QCOMPARE(root->Object().StringMember("b", ""), std::string(overwrite ? "new" : "old"));
        QCOMPARE(compact((*root)["z"]), std::string("{\"deep\":1}"));
        // Merged members are copies: the target's "z" is not the other's.
        QVERIFY(&(*root)["z"] != &(*other)["z"]);
    }
    // Merging leaves the source as it was.
    QCOMPARE(compact(*other), std::string("{\"a\":[2],\"b\":\"new\",\"z\":{\"deep\":1}}"));
}

void TestEntity::mergesFromItsOwnTree()
{
    // Overwriting "x" destroys the object being merged from.
    const std::unique_ptr<CEntity> root = parse("{\"x\":{\"x\":1,\"y\":2}}");
    CObject &object = root->Object();
    // With overwrite the source's "x" replaces the object it lies in, and "y" is added.
    object.Merge(*object.ObjectMember("x"), true);
    QCOMPARE(compact(object), std::string("{\"x\":1,\"y\":2}"));

    // Merging an object into itself with overwrite leaves it unchanged.
    object.Merge(object, true);
    QCOMPARE(compact(object), std::string("{\"x\":1,\"y\":2}"));
}

void TestEntity::formatsNumbers_data()
{
    QTest::addColumn<int>("setter");
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");

    // Ints are written as plain integers; floats and doubles with six decimals.
    QTest::newRow("int") << 0 << -42.0 << QByteArray("-42");
    QTest::newRow("float") << 1 << 0.25 << QByteArray("0.250000");
    QTest::newRow("double") << 2 << 1.5 << QByteArray("1.500000");
    // Example: 2/3 rounds to 0.666667.
    QTest::newRow("double rounded to six places") << 2 << 2.0 / 3 << QByteArray("0.666667");
    // 1e300 written with six decimals is longer than 254 characters; only the first 254 are kept.
    QTest::newRow("double 1e300 keeps 254 characters")
        << 2 << 1e300 << QByteArray::number(1e300, 'f', 6).left(254);
    QTest::newRow("negative double keeps 254 characters")
        << 2 << -1e300 << QByteArray::number(-1e300, 'f', 6).left(254);
}

void TestEntity::formatsNumbers()
{
    QFETCH(int, setter);
    QFETCH(double, value);
    QFETCH(QByteArray, text);

    // Each setter is tried on its own, through an object and through an array, and all three must
    // write the same text.
    minijson::CNumber number;
    CObject object;
    CArray array;
    switch (setter) {
    case 0:
        number.SetInt(int(value));
        object.AddNumber("n", int(value));
        array.AddNumber(int(value));
        break;
    case 1:
        number.SetFloat(float(value));
        object.AddNumber("n", float(value));
        array.AddNumber(float(value));
        break;
    default:
        number.SetDouble(value);
        object.AddNumber("n", value);
        array.AddNumber(value);
        break;
    }
    QCOMPARE(QByteArray::fromStdString(compact(number)), text);
    QCOMPARE(QByteArray::fromStdString(compact(object["n"])), text);
    QCOMPARE(QByteArray::fromStdString(compact(array[0])), text);
}

void TestEntity::numberTextsOfEveryLengthSurviveEdits_data()
{
    QTest::addColumn<QByteArray>("text");

    // Around the lengths that still fit in the entity on 32-bit and 64-bit targets.
    QTest::newRow("1 digit") << QByteArray("7");
    // Short texts are copied in steps of 8, 4 or 1 bytes that overlap: each step's edges.
    QTest::newRow("3 bytes") << QByteArray("-42");
    QTest::newRow("4 bytes") << QByteArray("-4.5");
    QTest::newRow("7 bytes") << QByteArray("-1.5625");
    QTest::newRow("8 bytes") << QByteArray("12345.67");
    QTest::newRow("9 bytes") << QByteArray("-12345.67");
    QTest::newRow("10 bytes") << QByteArray("-12.345678");
    QTest::newRow("11 bytes") << QByteArray("-123.456789");
    QTest::newRow("14 bytes") << QByteArray("12345678.90123");
    QTest::newRow("15 bytes") << QByteArray("-12345678.90123");
    // "1." followed by 298 fives: 300 bytes.
    QTest::newRow("300 bytes") << QByteArray("1." + QByteArray(298, '5'));
}

// Long texts live in the tree's arena; a sanitizer build sees any block given back twice, too
// early or never, whichever way the number is replaced, copied or removed.
void TestEntity::numberTextsOfEveryLengthSurviveEdits()
{
    QFETCH(QByteArray, text);

    // Example: text "7" gives [7,{"n":7},7].
    const QByteArray json = "[" + text + ",{\"n\":" + text + "}," + text + "]";
    outsideQt([&] {
        const std::unique_ptr<CEntity> root = parse(json.constData());
        // A parsed number keeps its text as given, so writing reproduces the input exactly.
        QCOMPARE(QByteArray::fromStdString(compact(*root)), json);
        const std::unique_ptr<CEntity> copy(root->Clone());
        QCOMPARE(QByteArray::fromStdString(compact(*copy)), json);
        const std::unique_ptr<CEntity> lone(root->Array()[0].Clone());
        QCOMPARE(QByteArray::fromStdString(compact(*lone)), text);

        CArray &array = root->Array();
        // Replaces the parsed text with a double's, which is written in full.
        array[0].Number().SetDouble(1e20);
        QCOMPARE(compact(array[0]), std::string("100000000000000000000.000000"));
        array[0].Number().SetInt(3);
        // A set of the same kind keeps "n" where it was.
        array.EntityAtIndex(1).Object().SetNumber("n", -1e20);
        array.RemoveAtIndex(2);
        QCOMPARE(compact(*root), std::string("[3,{\"n\":-100000000000000000000.000000}]"));
        array.AddNumber(1e21);
        // The merge copies the number text from the copy's object into the new member "o".
        array.EntityAtIndex(1).Object().AddObject("o")->Merge(copy->Array()[1].Object(), true);
        QCOMPARE(compact(*root),
            "[3,{\"n\":-100000000000000000000.000000,\"o\":{\"n\":" + text.toStdString()
                + "}},1000000000000000000000.000000]");
        // The copy keeps its own texts whatever happened to the original.
        QCOMPARE(QByteArray::fromStdString(compact(*copy)), json);
    });
}

void TestEntity::stringTextsOfEveryLengthSurviveEdits_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("short") << QByteArray("door");
    QTest::newRow("beyond a std::string's own room") << QByteArray("kitchen light, left side");
    QTest::newRow("above the pool's block size") << QByteArray(20000, 'x');
}

// String texts and the std::string copies handed out for them live in the tree's arena too.
void TestEntity::stringTextsOfEveryLengthSurviveEdits()
{
    QFETCH(QByteArray, text);

    const std::string value = text.toStdString();
    const std::string json = "[\"" + value + "\",{\"s\":\"" + value + "\"},\"" + value + "\"]";
    outsideQt([&] {
        const std::unique_ptr<CEntity> root = parse(json.c_str());
        QCOMPARE(compact(*root), json);
        CArray &array = root->Array();
        // A reference into the tree's string, checked below to be the one StringAtIndex hands out.
        const std::string &read = array[0].StringValue();
        QCOMPARE(read, value);
        QCOMPARE(&array.StringAtIndex(0, std::string()), &read);
        QCOMPARE(array[1].Object().StringMember("s", std::string()), value);
        const std::unique_ptr<CEntity> copy(root->Clone());
        const std::unique_ptr<CEntity> lone(array[2].Clone());
        QCOMPARE(lone->StringValue(), value);

        array[0].String().SetValue(value + "!");
        QCOMPARE(array[0].StringValue(), value + "!");
        // A null text sets the member to an empty string.
        array[1].Object().SetString("s", nullptr);
        array[1].Object().AddString("t", value);
        array.RemoveAtIndex(2);
        // The element removed from the back is added again through the const char* overload.
        array.AddString(value.c_str());
        lone->String().SetValue(std::string("lone"));
        QCOMPARE(compact(*root),
            "[\"" + value + "!\",{\"s\":\"\",\"t\":\"" + value + "\"},\"" + value + "\"]");
        // The copy is untouched by every edit above.
        QCOMPARE(compact(*copy), json);
        QCOMPARE(lone->StringValue(), std::string("lone"));

        // A string outside any tree must hold and replace its text the same way.
        minijson::CString standalone(value);
        QCOMPARE(standalone.StringValue(), value);
        standalone.SetValue(value + value);
        QCOMPARE(compact(standalone), "\"" + value + value + "\"");
    });
}

void TestEntity::stringReferenceDiesWithAnEditOfItsText_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    // Each row moves the text from one size to another, among empty, short, past a std::string's
    // own room and above the pool's block size.
    QTest::newRow("short to short") << QByteArray("on") << QByteArray("off");
    QTest::newRow("short to beyond a std::string's own room")
        << QByteArray("on") << QByteArray("kitchen light, left side");
    QTest::newRow("beyond a std::string's own room to empty")
        << QByteArray("kitchen light, left side") << QByteArray();
    QTest::newRow("empty to above the pool's block size") << QByteArray() << QByteArray(20000, 'x');
    QTest::newRow("above the pool's block size to short")
        << QByteArray(20000, 'x') << QByteArray("y");
}

// A reference handed out for a string's text is to the string's own value: it stays valid
// while the string lives and shows its text after an edit, as callers that read a member once
// and then update it rely on.
void TestEntity::stringReferenceDiesWithAnEditOfItsText()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);

    const std::string from = before.toStdString();
    const std::string to = after.toStdString();
    const std::string fallback = "fallback";
    outsideQt([&] {
        const std::string json = "[\"" + from + "\",{\"s\":\"" + from + "\"}]";
        const std::unique_ptr<CEntity> root = parse(json.c_str());
        CArray &array = root->Array();
        CObject &object = array[1].Object();
        // Both references are taken before the edits; the fallback does not come back, since both
        // entities are strings.
        const std::string &element = array.StringAtIndex(0, fallback);
        const std::string &member = object.StringMember("s", fallback);
        QCOMPARE(element, from);
        QCOMPARE(member, from);
        array[0].String().SetValue(to);
        object.SetString("s", to.c_str());
        // The references show the new text after the edits.
        QCOMPARE(element, to);
        QCOMPARE(member, to);
        // StringValue hands out the same object as StringAtIndex.
        QCOMPARE(&array[0].StringValue(), &element);
        array[0].String().SetValue(from.c_str());
        QCOMPARE(element, from);
        // Setting a string from a reference to its own text must keep that text.
        array[0].String().SetValue(element);
        QCOMPARE(element, from);

        CObject built;
        // The same must hold for a member added by hand, not parsed.
        const std::string &builtMember = built.AddString("s", from)->StringValue();
        built.SetString("s", to.c_str());
        QCOMPARE(builtMember, to);

        minijson::CString standalone(from);
        const std::string &standaloneText = standalone.StringValue();
        standalone.SetValue(to);
        QCOMPARE(standaloneText, to);

        // A string built empty, too.
        minijson::CString blank;
        const std::string &blankText = blank.StringValue();
        blank.SetValue(to);
        QCOMPARE(blankText, to);
    });
}

void TestEntity::clonesDeeply()
{
    const std::unique_ptr<CEntity> root = parse("{\"b\":[1,{\"c\":\"x\"}],\"a\":null}");
    const std::unique_ptr<CEntity> copy(root->Clone());
    QCOMPARE(compact(*copy), compact(*root));
    // The clone keeps the order of adding, not the key order.
    QCOMPARE(names(copy->Object()), QStringList({ "b", "a" }));

    // Edits on the copy, a nested change and a removal, must leave the original as it was.
    copy->Object().ArrayMember("b")->ObjectAtIndex(1)->SetString("c", "changed");
    copy->Object().RemoveMember("a");
    QCOMPARE(compact(*root), std::string("{\"a\":null,\"b\":[1,{\"c\":\"x\"}]}"));

    // Empty containers, alone and nested, clone to the same text.
    const std::unique_ptr<CEntity> empties = parse("[{},[],{\"e\":{},\"f\":[]}]");
    QCOMPARE(compact(*std::unique_ptr<CEntity>(empties->Clone())), compact(*empties));

    // A leaf deep in the tree clones into a tree of its own.
    const std::unique_ptr<CEntity> leaf((*root)["b"][1]["c"].Clone());
    QCOMPARE(leaf->StringValue(), std::string("x"));
}

void TestEntity::editsArrays()
{
    CArray array;
    QCOMPARE(array.Count(), 0);
    array.AddString("a");
    // The std::string overload keeps the embedded NUL: length 3.
    array.AddString(std::string("b\0c", 3));
    array.AddNumber(1);
    array.AddBoolean(false);
    array.AddNull();
    array.AddObject()->AddNumber("k", 2);
    // The cast picks the const char* overload; a null text becomes "", as the final text shows.
    array.AddArray()->AddString(static_cast<const char *>(nullptr));
    QCOMPARE(array.Count(), 7);
    QCOMPARE(array[1].StringValue(), std::string("b\0c", 3));

    // Removal out of range throws "index out of range" and changes nothing.
    QCOMPARE(thrown([&] { array.RemoveAtIndex(-1); }), QByteArray("index out of range"));
    QCOMPARE(thrown([&] { array.RemoveAtIndex(7); }), QByteArray("index out of range"));
    QCOMPARE(thrown([&] { array.EntityAtIndex(7); }),
        QByteArray("index 7 out of bounds for EntityAtIndex()"));
    // Removing index 1 first keeps index 0 pointing at "a".
    array.RemoveAtIndex(1);
    array.RemoveAtIndex(0);
    QCOMPARE(compact(array), std::string("[1,false,null,{\"k\":2},[\"\"]]"));
}

// A container that never had children keeps only its arena; one that has some keeps the arena
// beside them, and that link stands in for the teardown's list while the tree goes.
void TestEntity::emptyAndGrowingContainersKeepTheirTreesArena()
{
    outsideQt([] {
        const std::unique_ptr<CEntity> root = parse("[[],[[]],{\"a\":[]},[1],[]]");
        // Copied before any edit; the copy must keep the parsed text.
        const std::unique_ptr<CEntity> copy(root->Clone());
        CArray &array = root->Array();
        for (int i = 0; i < 20; ++i)
            array[0].Array().AddNumber(i);
        array[1].Array()[0].Array().AddArray();
        array[2].Object().ArrayMember("a")->AddString("x");
        // Removes from the back first, so index 3 still names [1] when it goes.
        array.RemoveAtIndex(4);
        array.RemoveAtIndex(3);
        QCOMPARE(
            compact(array[0]), std::string("[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]"));
        // Skips the first element's text and the comma after it, leaving the other two elements
        // and the closing bracket.
        QCOMPARE(compact(*root).substr(compact(array[0]).size() + 1),
            std::string(",[[[]]],{\"a\":[\"x\"]}]"));
        QCOMPARE(compact(*copy), std::string("[[],[[]],{\"a\":[]},[1],[]]"));

        CArray built;
        built.AddArray();
        built.AddArray()->AddArray()->AddNull();
        // Clone on a CArray gives a CArray, held without a cast.
        const std::unique_ptr<CArray> builtCopy(built.Clone());
        built.RemoveAtIndex(1);
        built.RemoveAtIndex(0);
        QCOMPARE(compact(built), std::string("[]"));
        QCOMPARE(compact(*builtCopy), std::string("[[],[[null]]]"));

        const std::unique_ptr<CEntity> object = parse("{\"e\":{},\"n\":{\"x\":{}},\"f\":{}}");
        const std::unique_ptr<CEntity> objectCopy(object->Clone());
        CObject &members = object->Object();
        members.ObjectMember("e")->AddNumber("k", 1);
        // "x" is empty, so the merge without overwrite gives it every member of the copy.
        members.ObjectMember("n")->ObjectMember("x")->Merge(objectCopy->Object(), false);
        QVERIFY(members.RemoveMember("f"));
        // Adds "0".."39" and removes the even ones: 20 remain, plus "e" and "n", 22 in all.
        for (int i = 0; i < 40; ++i)
            members.AddObject(std::to_string(i).c_str());
        for (int i = 0; i < 40; i += 2)
            QVERIFY(members.RemoveMember(std::to_string(i).c_str()));
        QCOMPARE(members.Count(), 22);
        // Keys sort byte-wise, so "11" comes before "3" and "31" before "5".
        QCOMPARE(compact(members),
            std::string("{\"1\":{},\"11\":{},\"13\":{},\"15\":{},\"17\":{},\"19\":{},\"21\":{},"
                        "\"23\":{},\"25\":{},\"27\":{},\"29\":{},\"3\":{},\"31\":{},\"33\":{},"
                        "\"35\":{},\"37\":{},\"39\":{},\"5\":{},\"7\":{},\"9\":{},\"e\":{\"k\":1},"
                        "\"n\":{\"x\":{\"e\":{},\"f\":{},\"n\":{\"x\":{}}}}}"));
        QCOMPARE(compact(*objectCopy), std::string("{\"e\":{},\"f\":{},\"n\":{\"x\":{}}}"));

        CObject builtObject;
        builtObject.AddObject("a");
        builtObject.AddObject("b")->AddObject("c");
        // Removing "b" takes its nested "c" with it.
        QVERIFY(builtObject.RemoveMember("b"));
        QCOMPARE(compact(builtObject), std::string("{\"a\":{}}"));
    });
}

void TestEntity::bigArraysSurviveEdits_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("suffix");

    // A top-level array above the pool's block size takes over the parser's own list of
    // elements; a nested one gets a copy.
    QTest::newRow("top level") << QByteArray("") << QByteArray("");
    QTest::newRow("nested") << QByteArray("[0,") << QByteArray("]");
}

void TestEntity::bigArraysSurviveEdits()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, suffix);

    // 5000 elements: "[0,1,...,4999]".
    constexpr int kCount = 5000;
    QByteArray json = prefix + "[0";
    for (int i = 1; i < kCount; ++i)
        json += "," + QByteArray::number(i);
    json += "]" + suffix;
    outsideQt([&] {
        const std::unique_ptr<CEntity> root = parse(json.constData());
        QCOMPARE(QByteArray::fromStdString(compact(*root)), json);
        // The edited array is the top-level one, or the one nested at position 1 after the leading
        // 0.
        CArray &array = prefix.isEmpty() ? root->Array() : root->Array()[1].Array();
        QCOMPARE(array.Count(), kCount);
        // Copied before the edits, so it must keep the parsed text.
        const std::unique_ptr<CEntity> copy(root->Clone());
        array.AddString("end");
        array.RemoveAtIndex(0);
        // After the first element goes, the value 4999 sits at position 4998 and "end" at 4999.
        QCOMPARE(array.IntAtIndex(kCount - 2, -1), kCount - 1);
        QCOMPARE(array.StringAtIndex(kCount - 1, std::string()), std::string("end"));
        QCOMPARE(QByteArray::fromStdString(compact(*copy)), json);
    });
}

void TestEntity::cutsLongMessages()
{
    // Messages are formatted into 16384 bytes, the terminating NUL included.
    const std::unique_ptr<CEntity> root = parse("{}");
    const std::string key(20000, 'k');
    // The missing key goes into the message after "key '", so a 20000-character key makes it too
    // long.
    const QByteArray message = thrown([&] { (*root)[key]; });
    // 16384 bytes less the terminating NUL leaves 16383 characters.
    QCOMPARE(message.size(), 16383);
    QCOMPARE(message, ("key '" + key).substr(0, 16383).c_str());
}

void TestEntity::deepHandBuiltTreeOverflowsTheStack()
{
    // The parser bounds the depth of what it builds; a tree built by hand has no such bound,
    // so everything that walks a tree must do without the stack.
    constexpr int kDepth = 100000;
    // A 256 KiB stack, small enough that a walk by recursion over 100000 levels would not fit.
    constexpr uint kStackSize = 256 * 1024;
    std::string expected;
    // Even depths are objects with the member "a", odd depths arrays. With 100000 levels the
    // innermost, at depth 99999, is an empty array, so the text ends "{\"a\":[]}".
    for (int i = 0; i < kDepth; ++i)
        expected += i % 2 == 0 ? "{\"a\":" : "[";
    for (int i = kDepth - 1; i >= 0; --i)
        expected += i % 2 == 0 ? "}" : "]";

    std::string written;
    std::string cloned;
    int indentedLines = 0;
    bool removed = false;
    // Runs in a QThread so the stack size can be set before it starts.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        CObject root;
        CEntity *innermost = &root;
        for (int i = 1; i < kDepth; ++i) {
            // The cast gives both branches of the conditional one type; each step adds a child to
            // the innermost container.
            innermost = i % 2 == 1 ? static_cast<CEntity *>(innermost->Object().AddArray("a"))
                                   : innermost->Array().AddObject();
        }
        // Writing, cloning, writing indented and removing each walk the whole chain.
        written = compact(root);
        const std::unique_ptr<CObject> copy(root.Clone());
        cloned = compact(*copy);
        const std::string indented = copy->ToString(true, "", 0);
        indentedLines = int(std::count(indented.begin(), indented.end(), '\n'));
        // Removing the chain gives it back to the arena, which is another walk.
        removed = copy->RemoveMember("a");
    }));
    thread->setStackSize(kStackSize);
    thread->start();
    // Waits up to 120 seconds; a thread still running fails the test.
    QVERIFY(thread->wait(120000));
    QCOMPARE(written, expected);
    QCOMPARE(cloned, expected);
    QVERIFY(removed);
    // An object's braces and its member each take a line of their own.
    QCOMPARE(indentedLines, 3 * (kDepth / 2) - 1);
}

void TestEntity::editsLargeObjectsOneMemberAtATime_data()
{
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<int>("count");

    // Each size runs twice, built by hand and parsed.
    for (int count : { 5, 40, 1000 }) {
        QTest::newRow(qPrintable(QString("hand-built, %1 members").arg(count))) << false << count;
        QTest::newRow(qPrintable(QString("parsed, %1 members").arg(count))) << true << count;
    }
}

void TestEntity::editsLargeObjectsOneMemberAtATime()
{
    QFETCH(bool, parsed);
    QFETCH(int, count);

    // A model of what an object must show: names in the order of adding, each with its value.
    QVector<QPair<std::string, int>> model;
    // Example: i = 2 gives (2 * 7919) % 100003 = 15838, the key "k15838".
    auto keyOf = [](int i) { return "k" + std::to_string((i * 7919) % 100003); };
    std::unique_ptr<CEntity> root;
    if (parsed) {
        std::string text = "{";
        for (int i = 0; i < count; ++i) {
            text += (i ? ",\"" : "\"") + keyOf(i) + "\":" + std::to_string(i);
            model.append({ keyOf(i), i });
        }
        root = parse((text + "}").c_str());
    } else {
        root.reset(new CObject);
        for (int i = 0; i < count; ++i) {
            QVERIFY(root->Object().AddNumber(keyOf(i).c_str(), i));
            model.append({ keyOf(i), i });
        }
    }
    CObject &object = root->Object();

    // Checks positions, names through both name readers, values and lookups, then the written text
    // built from a std::map, which sorts by key.
    auto check = [&](const CObject &checked) {
        QCOMPARE(checked.Count(), model.size());
        std::map<std::string, int> sorted;
        for (int i = 0; i < model.size(); ++i) {
            QCOMPARE(checked.MemberNameByIndex(i), model[i].first);
            QCOMPARE(std::string(checked.MemberNameViewByIndex(i)), model[i].first);
            QCOMPARE(checked.EntityAtIndex(i).IntValue(), model[i].second);
            QCOMPARE(checked.IntMember(model[i].first, -1), model[i].second);
            sorted[model[i].first] = model[i].second;
        }
        std::string text = "{";
        std::vector<std::string> keys;
        for (const auto &[key, value] : sorted) {
            text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + std::to_string(value);
            keys.push_back(key);
        }
        QCOMPARE(compact(checked), text + "}");
        // The positions in the order of the keys, among the holes that removals leave.
        std::vector<std::string> byKey;
        // model.value gives an empty pair for a position past the model, so a stray position shows
        // as an empty name and fails the comparison.
        for (const int position : checked.MemberIndexesInKeyOrder())
            byKey.push_back(model.value(position).first);
        QVERIFY(byKey == keys);
    };

    // Removing every third member, from the back, then adding again, some keys anew, some
    // taken, some replaced with a value of another kind, which moves them to the end.
    for (int i = model.size() - 1; i >= 0; i -= 3) {
        QVERIFY(object.RemoveMember(model[i].first.c_str()));
        QVERIFY(!object.HasMember(model[i].first.c_str()));
        model.remove(i);
    }
    check(object);
    // Adds count/2 new keys; a second add under each must be refused.
    for (int i = count; i < count + count / 2; ++i) {
        QVERIFY(object.AddNumber(keyOf(i).c_str(), i));
        QCOMPARE(object.AddNumber(keyOf(i).c_str(), -i), nullptr);
        model.append({ keyOf(i), i });
    }
    // Every fourth member in model order changes kind twice and ends as a number worth -i, where i
    // is its position before the moves.
    for (int i = 0; i < model.size(); i += 4) {
        object.SetString(model[i].first.c_str(), "x");
        object.SetNumber(model[i].first.c_str(), -i);
    }
    // SetString moved each such member to the end; SetNumber moved it there once more.
    QVector<QPair<std::string, int>> reordered;
    QVector<QPair<std::string, int>> movedToEnd;
    for (int i = 0; i < model.size(); ++i) {
        if (i % 4 == 0)
            movedToEnd.append({ model[i].first, -i });
        else
            reordered.append(model[i]);
    }
    // Those members now follow the rest, in the order they were moved.
    model = reordered + movedToEnd;
    check(object);
    // A clone and a merge into an empty object must show the same members and text.
    const std::unique_ptr<CObject> copy(object.Clone());
    check(*copy);
    CObject merged;
    merged.Merge(object, false);
    QCOMPARE(compact(merged), compact(object));

    // Emptying it by position, the way a caller walks an object it clears.
    while (object.Count() > 0) {
        const std::string first = object.MemberNameByIndex(0);
        QCOMPARE(first, model.first().first);
        QVERIFY(object.RemoveMember(first.c_str()));
        model.removeFirst();
    }
    check(object);
    // The emptied object must still take new members.
    QVERIFY(object.AddNull("again"));
    QCOMPARE(compact(object), std::string("{\"again\":null}"));
}

void TestEntity::keysAbovePoolBlockSizeLeak_data()
{
    // Blocks above the pool's largest size class (16 KiB) come from the system one by one;
    // each row leaves one such key in a tree and destroys the tree another way.
    // LeakSanitizer catches a miss.
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("path");

    // 200000: a block that is mapped on its own.
    for (int keySize : { 16384, 16385, 100000, 200000 }) {
        const QByteArray size = QByteArray::number(keySize);
        QTest::newRow("parsed tree, key of " + size) << keySize << 0;
        QTest::newRow("parse error, key of " + size) << keySize << 1;
        QTest::newRow("clone, key of " + size) << keySize << 2;
        QTest::newRow("hand-built object, key of " + size) << keySize << 3;
        QTest::newRow("hand-built nested object, key of " + size) << keySize << 4;
        QTest::newRow("removed member, key of " + size) << keySize << 5;
        QTest::newRow("merged member, key of " + size) << keySize << 6;
    }
}

void TestEntity::keysAbovePoolBlockSizeLeak()
{
    QFETCH(int, keySize);
    QFETCH(int, path);

    // Sizes from 16384 to 200000, each used twice in the text: inside the nested object and at the
    // top level.
    const std::string key(size_t(keySize), 'k');
    // Example with key K: {"a":[{"K":1}],"K":2}.
    const std::string text = "{\"a\":[{\"" + key + "\":1}],\"" + key + "\":2}";
    // What each path observed, checked here: the work runs on a thread of its own (see
    // outsideQt), where the test macros do not belong.
    std::string seen;
    std::string expected;
    outsideQt([&] {
        switch (path) {
        case 0:
            // A parse, a lookup of the long key and the tree's destruction.
            seen = std::to_string(parse(text.c_str())->Object().IntMember(key, 0));
            expected = "2";
            break;
        case 1:
            // The error comes while both keys wait for their objects to close.
            seen = thrown([&] {
                parse((text.substr(0, text.size() - 1) + "]").c_str());
            }).toStdString();
            expected = "Syntax error: Expected '}' at or after position "
                + std::to_string(text.size() - 1);
            break;
        case 2: {
            const std::unique_ptr<CEntity> original = parse(text.c_str());
            const std::unique_ptr<CEntity> copy(original->Clone());
            const std::unique_ptr<CEntity> inner((*original)["a"][0].Clone());
            seen = compact(*copy) + compact(*inner);
            // "a" sorts before the long key, so the copy writes the members in the order of the
            // text.
            expected = text.substr(0, text.size() - 1) + "}" + "{\"" + key + "\":1}";
            break;
        }
        case 3: {
            CObject object;
            seen = object.AddNumber(key.c_str(), 1) ? "added" : "refused";
            expected = "added";
            break;
        }
        case 4: {
            // Written as [{"K":{"K":"x"}}], 2 * key + 15 characters: 2 + (key + 2) + 1 + 1 + (key
            // + 2) + 1 + 3 + 3.
            CArray array;
            array.AddObject()->AddObject(key.c_str())->AddString(key.c_str(), "x");
            seen = std::to_string(compact(array).size());
            expected = std::to_string(2 * key.size() + 15);
            break;
        }
        case 5: {
            const std::unique_ptr<CEntity> root = parse(text.c_str());
            // The removed key must be free for a new member.
            seen = root->Object().RemoveMember(key.c_str()) ? "removed" : "kept";
            seen += root->Object().AddBoolean(key.c_str(), true) ? " added" : " refused";
            expected = "removed added";
            break;
        }
        default: {
            // The first merge adds both members, the second overwrites them; the result must equal
            // the source.
            const std::unique_ptr<CEntity> other = parse(text.c_str());
            CObject object;
            object.Merge(other->Object(), false);
            object.Merge(other->Object(), true);
            seen = compact(object);
            expected = compact(*other);
            break;
        }
        }
    });
    // Compared here on the test thread, after the work and its tree are gone.
    QCOMPARE(seen, expected);
}

void TestEntity::memoryUsageFollowsBigTextsAndTheirCopies()
{
    // 1 MiB of text, far above any pooled size.
    constexpr size_t kSize = 1024 * 1024;
    CObject root;
    root.AddNull("n");
    // The baseline is taken with one small member present.
    const size_t base = root.MemoryUsage();
    root.AddString("s", std::string(kSize, 's'));
    QVERIFY(root.MemoryUsage() >= base + kSize);
    const size_t withText = root.MemoryUsage();
    // A view costs nothing; the reference hands out a copy that lives with the tree.
    QCOMPARE(root.Member("s")->String().View().size(), kSize);
    QCOMPARE(root.MemoryUsage(), withText);
    // The reference StringMember hands out costs another copy of the text.
    QCOMPARE(root.StringMember("s", std::string()).size(), kSize);
    QVERIFY(root.MemoryUsage() >= withText + kSize);
    root.RemoveMember("s");
    // After the removal, usage falls back to within 64 KiB of the baseline.
    QVERIFY(root.MemoryUsage() < base + 64 * 1024);

    const std::unique_ptr<CEntity> parsed = parse("{\"a\":[1,2,3]}");
    const size_t tree = parsed->Object().MemoryUsage();
    // The array's usage must equal the whole tree's less one CObject's size.
    QCOMPARE(parsed->Object().ArrayMember("a")->MemoryUsage(), tree - sizeof(CObject));
}

void TestEntity::randomEditsMatchAMirror_data()
{
    QTest::addColumn<uint>("seed");
    QTest::addColumn<bool>("object");

    // Seeds 1 to 4, each with an object root and an array root.
    for (uint seed = 1; seed <= 4; ++seed) {
        QTest::newRow(qPrintable(QString("object, seed %1").arg(seed))) << seed << true;
        QTest::newRow(qPrintable(QString("array, seed %1").arg(seed))) << seed << false;
    }
}

// Edits reach what a parse never does: blocks given back and handed out again, texts and
// element lists moved between size classes, copies between trees that die at their own time.
void TestEntity::randomEditsMatchAMirror()
{
    QFETCH(uint, seed);
    QFETCH(bool, object);

    std::string failure;
    outsideQt([&] {
        Mirror mirror;
        mirror.kind = object ? Mirror::Object : Mirror::Array;
        // An empty root of the chosen kind, matching the mirror's kind.
        std::unique_ptr<CEntity> root(
            object ? static_cast<CEntity *>(new CObject) : static_cast<CEntity *>(new CArray));
        // 3000 edits; the result is empty or names the first step that went wrong.
        failure = EditRun(seed, std::move(root), std::move(mirror)).run(3000);
    });
    // Compared as QString, so a failure prints the message.
    QCOMPARE(QString::fromStdString(failure), QString());
}

// Runs without a GUI application; the moc file provides TestEntity's meta-object.
QTEST_GUILESS_MAIN(TestEntity)
#include "tst_entity.moc"
