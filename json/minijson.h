#ifndef JSON_MINIJSON_H
#define JSON_MINIJSON_H

// The whole public face of the library: entities, parser, writer and exceptions.
#include "json/entity.h"
#include "json/exception.h"
#include "json/parser.h"
#include "json/writer.h"

#endif
