#ifndef CLOUDCTRL_COMMANDMEMORY_H
#define CLOUDCTRL_COMMANDMEMORY_H

#include <QByteArray>
#include <QSharedPointer>

#include <memory>

namespace minijson {
class CEntity;
}

namespace cci {

// The key of the service's own settings that sets the command memory budget, in MiB.
extern const char CommandMemoryBudgetKey[];

// The budget of the command trees that the service holds at once: the tree of the frame being
// parsed, and every tree that is still shared, by a command waiting in the queue or running. A
// tree counts with what it holds from the system, copies of texts read from it included, from
// its parse until its last share goes.
class CommandMemory
{
public:
    // A board of 256 MiB runs the whole backend: this leaves the service room for its other
    // buffers (a frame of 20 MiB arrives whole before it is parsed) while any string of a
    // frame still fits. A frame of small numbers needs some 15 times its size as a tree.
    static constexpr qint64 DefaultBudgetMiB = 48;

    CommandMemory();

    qint64 budget() const { return m_budget; }
    void setBudget(qint64 bytes) { m_budget = bytes; }
    // What the trees still shared hold.
    qint64 held() const;
    // What the tree of the next frame may take.
    qint64 available() const;
    // Shares a root that a parse gave; it counts until its last share goes.
    QSharedPointer<minijson::CEntity> hold(minijson::CEntity *root);
    // The budget as a log line names it, with its setting.
    QByteArray describe() const;

private:
    struct Trees;
    // Shared with the shares' deleter, which may outlive this object.
    std::shared_ptr<Trees> m_trees;
    qint64 m_budget;
};

} // namespace cci

#endif
