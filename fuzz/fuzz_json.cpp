// Parses the input; when that succeeds, the compact text of the tree must parse again to a
// tree with the same text (but for what the writer cannot express), the tree's Clone and its
// indented text must agree with it, and every member must be found by its name. Parsed again
// within a memory budget that its middle byte picks, it must give the same tree within the
// budget, or be refused.

#include "json/minijson.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using minijson::CEntity;

void require(bool condition)
{
    if (!condition)
        abort();
}

bool isEmptyNumber(const CEntity &entity)
{
    return entity.IsNumber() && entity.ToString(false, "", 0).empty();
}

// An empty number text is written as nothing, so an array ending in one is read back one
// element shorter: [1,,] holds 1 and two empty numbers, is written as [1,,] and read back as
// 1 and one empty number. This makes the tree that a round trip must give.
void dropTrailingEmptyNumbers(CEntity &entity)
{
    if (entity.IsObject()) {
        for (int i = 0; i < entity.Count(); ++i)
            dropTrailingEmptyNumbers(entity[i]);
    } else if (entity.IsArray()) {
        minijson::CArray &array = entity.Array();
        for (int i = 0; i < array.Count(); ++i)
            dropTrailingEmptyNumbers(array[i]);
        if (array.Count() > 0 && isEmptyNumber(array[array.Count() - 1]))
            array.RemoveAtIndex(array.Count() - 1);
    }
}

void checkMembers(const CEntity &entity)
{
    if (entity.IsObject()) {
        const minijson::CObject &object = entity.Object();
        for (int i = 0; i < object.Count(); ++i) {
            require(object.Member(object.MemberNameByIndex(i)) == &object.EntityAtIndex(i));
            checkMembers(object.EntityAtIndex(i));
        }
    } else if (entity.IsArray()) {
        for (int i = 0; i < entity.Count(); ++i)
            checkMembers(entity[i]);
    }
}

std::unique_ptr<CEntity> parse(const std::string &text)
{
    minijson::CParser parser;
    return std::unique_ptr<CEntity>(parser.Parse(text.data(), int(text.size())));
}

size_t memoryUsage(const CEntity &root)
{
    return root.IsObject() ? root.Object().MemoryUsage() : root.Array().MemoryUsage();
}

// A tree takes some 2 to 40 times the size of its text: budgets of 1 to 32 times it refuse some
// texts at any point of their parse.
void checkWithinBudget(const uint8_t *data, size_t size, const std::string &compact)
{
    const size_t budget = size * (1 + (size > 0 ? data[size / 2] % 32 : 0));
    minijson::CParser parser;
    parser.SetMemoryBudget(budget);
    std::unique_ptr<CEntity> root;
    try {
        root.reset(parser.Parse(reinterpret_cast<const char *>(data), int(size)));
    } catch (const minijson::CMemoryBudgetException &error) {
        require(error.budget == budget && error.position >= 0 && error.position <= int(size));
        return;
    }
    require(memoryUsage(*root) <= budget);
    require(root->ToString(false, "", 0) == compact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<CEntity> root;
    try {
        minijson::CParser parser;
        root.reset(parser.Parse(reinterpret_cast<const char *>(data), int(size)));
    } catch (const minijson::CParseErrorException &error) {
        require(error.position >= 0 && error.position <= int(size));
        require((error.line == -1) == (error.position == int(size)));
        return 0;
    }
    require(root && (root->IsObject() || root->IsArray()));
    checkMembers(*root);

    const std::string compact = root->ToString(false, "", 0);
    checkWithinBudget(data, size, compact);
    std::unique_ptr<CEntity> copy(root->Clone());
    require(copy->ToString(false, "", 0) == compact);

    const std::string compactAgain = parse(compact)->ToString(false, "", 0);
    dropTrailingEmptyNumbers(*copy);
    require(compactAgain == copy->ToString(false, "", 0));

    const std::string indented = root->ToString(true, "\t", 0);
    require(parse(indented)->ToString(false, "", 0) == compactAgain);
    return 0;
}
