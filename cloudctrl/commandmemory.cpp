/*
 * Tracks parsed JSON command trees against a byte budget. hold() takes a root and returns a shared
 * pointer whose deleter drops it from the shared list, so held() counts only live trees.
 */
#include "cloudctrl/commandmemory.h"

#include "json/entity.h"

#include <algorithm>
#include <vector>

namespace cci {

const char CommandMemoryBudgetKey[] = "commandMemoryBudget";

namespace {

constexpr qint64 MiB = 1024 * 1024;

qint64 treeBytes(const minijson::CEntity &root)
{
    if (root.IsObject())
        return qint64(root.Object().MemoryUsage());
    if (root.IsArray())
        return qint64(root.Array().MemoryUsage());
    return 0; // the parser gives only objects and arrays
}

} // namespace

// At most the queue's commands, the running one and the frame in the intake: a list is enough.
struct CommandMemory::Trees
{
    std::vector<const minijson::CEntity *> roots;
};

CommandMemory::CommandMemory()
    : m_trees(std::make_shared<Trees>())
    , m_budget(DefaultBudgetMiB * MiB)
{ }

qint64 CommandMemory::held() const
{
    qint64 bytes = 0;
    for (const minijson::CEntity *root : m_trees->roots)
        bytes += treeBytes(*root);
    return bytes;
}

qint64 CommandMemory::available() const
{
    return std::max<qint64>(m_budget - held(), 0);
}

QSharedPointer<minijson::CEntity> CommandMemory::hold(minijson::CEntity *root)
{
    // Owned until it is listed, so a push_back that throws still deletes the tree.
    std::unique_ptr<minijson::CEntity> owned(root);
    m_trees->roots.push_back(root);
    owned.release();
    // The deleter keeps its own share of the list, so it still finds the list after this
    // CommandMemory is gone.
    return QSharedPointer<minijson::CEntity>(root, [trees = m_trees](minijson::CEntity *tree) {
        auto &roots = trees->roots;
        roots.erase(std::find(roots.begin(), roots.end(), tree));
        delete tree;
    });
}

// A budget of 3 MiB gives "commandMemoryBudget 3 MiB"; one of 1000 bytes gives
// "commandMemoryBudget 1000 bytes".
QByteArray CommandMemory::describe() const
{
    const QByteArray budget = m_budget % MiB == 0 ? QByteArray::number(m_budget / MiB) + " MiB"
                                                  : QByteArray::number(m_budget) + " bytes";
    return QByteArray(CommandMemoryBudgetKey) + ' ' + budget;
}

} // namespace cci
