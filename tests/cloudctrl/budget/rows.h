#ifndef TESTS_CLOUDCTRL_BUDGET_ROWS_H
#define TESTS_CLOUDCTRL_BUDGET_ROWS_H

#include <QList>
#include <QString>

#include <functional>

namespace budget {

class Rig;

// What became of an input ("answered", "connection closed"), asked once cloudctrl has
// answered the checks after it, when every response to it has come.
using Outcome = std::function<QString()>;

// One input of the budget run, sent to cloudctrl as its peers would send it.
struct Row
{
    QString input;
    QString size;
    std::function<Outcome(Rig &)> send;
};

// The inputs, and each shape at 1, 5 and 20 MiB.
QList<Row> budgetRows();

} // namespace budget

#endif
