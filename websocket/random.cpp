#include "websocket/random.h"

namespace {
QRandomGenerator g_generator;
}

QRandomGenerator &randomGenerator()
{
    return g_generator;
}

void seedRandom(quint32 seed)
{
    g_generator.seed(seed);
}
