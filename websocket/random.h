#ifndef WEBSOCKET_RANDOM_H
#define WEBSOCKET_RANDOM_H

#include <QRandomGenerator>

// The process's seeded generator: what qsrand seeded and qrand drew from in older Qt.
QRandomGenerator &randomGenerator();
void seedRandom(quint32 seed);

#endif
