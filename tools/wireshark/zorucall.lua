-- Wireshark dissector for the backend's call framework over loopback TCP (what services run
-- with "socketType" "tcp", and what `zctl --tcp` sends).
--
--   tshark -X lua_script:tools/wireshark/zorucall.lua -r capture.pcap -V
--   wireshark -X lua_script:tools/wireshark/zorucall.lua
-- or copy the file into ~/.local/lib/wireshark/plugins/.
--
-- The services bind a new port at every start and publish it in their ".port" file, so no port
-- is claimed by default: a heuristic finds the connections by the message marker, and the
-- preference zorucall.tcp_ports adds fixed ports for captures that begin in the middle of a
-- stream (-o zorucall.tcp_ports:4711).
--
-- Bytes that are not part of a message (anything before a marker, the rest of a broken
-- message) are shown as skipped, a value that cannot be decoded is marked with an expert item,
-- and messages split over segments are reassembled by TCP. Each value also carries the text
-- the framework itself writes into its log lines for it (zorucall.value.text).

local proto = Proto("zorucall", "Zoru call framework")

-- 0xA3D7BF45, little-endian.
local MARKER = "\x45\xBF\xD7\xA3"
local MARKER_SIZE = 4

-- The receiving ends stop buffering a name at this length, and a value that claims more bytes
-- than a message may have is broken at once; the same bounds keep a capture of garbage from
-- making TCP reassemble without end.
local MAX_NAME_LENGTH = 64 * 1024
local MAX_MESSAGE_BYTES = 64 * 1024 * 1024
-- The receiving ends parse a message into this many value slots.
local MAX_MESSAGE_VALUES = 32
-- A service drops a call with more values than this.
local MAX_CALL_VALUES = 10
-- No writer nests maps; the receiving ends refuse deeper nesting, and so does the recursion here.
local MAX_MAP_DEPTH = 16

local LAST_TAG = 17
local OK, MORE, BROKEN = 0, 1, 2

local KIND_NAMES = {
    [0] = "CallWithReply",
    [1] = "CallWithoutReply",
    [2] = "SignalEmission",
    [3] = "ReturnValue",
    [4] = "SignalSubscription",
    [5] = "ClientName",
}

-- The words the framework uses for the tags in its log texts.
local TYPE_WORDS = {
    [0] = "invalid", "string16", "string8", "int8", "int16", "int32", "int64", "uint8", "uint16",
    "uint32", "uint64", "bool", "intlist", "stringlist", "internalid", "double", "stringmap",
    "variantmap",
}

-- The type names a receiver builds signatures from.
local SIGNATURE_NAMES = {
    [0] = "", "QString", "QByteArray", "char", "short", "int", "qlonglong", "uchar", "ushort",
    "uint", "qulonglong", "bool", "QList<int>", "QStringList", "InternalId", "double",
    "QMap<QString,QString>", "QVariantMap",
}

local COMPONENT_NAMES = {
    [1] = "Device", [2] = "Channel", [3] = "Pm", [4] = "ChannelPm", [5] = "ChannelIdp",
    [6] = "ChannelOdp", [7] = "ChannelSc", [8] = "ChannelFn", [10] = "Dic",
    [255] = "InvalidComponent",
}

-- What each kind of identifier appends to the serial; the first number is the channel, the
-- second the sub-index.
local COMPONENT_SUFFIXES = {
    [1] = "", [2] = "/ch%04X", [3] = "/pm%04X", [4] = "/ch%04X/pm%04X", [5] = "/ch%04X/idp%04X",
    [6] = "/ch%04X/odp%04X", [7] = "/ch%04X/sc%04X", [8] = "/ch%04X/fn%04X", [10] = "/dic%04X",
}

local FIXED_WIDTHS = { [3] = 1, [4] = 2, [5] = 4, [6] = 8, [7] = 1, [8] = 2, [9] = 4, [10] = 8,
    [11] = 1, [14] = 9, [15] = 8 }

local f = {
    marker = ProtoField.uint32("zorucall.marker", "Marker", base.HEX),
    kind = ProtoField.uint8("zorucall.kind", "Kind", base.DEC, KIND_NAMES),
    callid = ProtoField.uint16("zorucall.callid", "Call id", base.DEC),
    name = ProtoField.string("zorucall.name", "Name"),
    signature = ProtoField.string("zorucall.signature", "Signature"),
    success = ProtoField.bool("zorucall.success", "Success"),
    nvalues = ProtoField.uint32("zorucall.values", "Values", base.DEC),
    endbyte = ProtoField.uint8("zorucall.end", "End of values", base.HEX),
    skipped = ProtoField.bytes("zorucall.skipped", "Skipped bytes"),

    value = ProtoField.none("zorucall.value", "Value"),
    tag = ProtoField.uint8("zorucall.value.type", "Type", base.DEC, TYPE_WORDS),
    text = ProtoField.string("zorucall.value.text", "Text"),
    length = ProtoField.int32("zorucall.value.length", "Length", base.DEC),
    count = ProtoField.int32("zorucall.value.count", "Count", base.DEC),
    string16 = ProtoField.string("zorucall.value.string16", "String16", base.UNICODE),
    string8 = ProtoField.bytes("zorucall.value.string8", "String8"),
    int8 = ProtoField.int8("zorucall.value.int8", "Int8", base.DEC),
    int16 = ProtoField.int16("zorucall.value.int16", "Int16", base.DEC),
    int32 = ProtoField.int32("zorucall.value.int32", "Int32", base.DEC),
    int64 = ProtoField.int64("zorucall.value.int64", "Int64", base.DEC),
    uint8 = ProtoField.uint8("zorucall.value.uint8", "UInt8", base.DEC),
    uint16 = ProtoField.uint16("zorucall.value.uint16", "UInt16", base.DEC),
    uint32 = ProtoField.uint32("zorucall.value.uint32", "UInt32", base.DEC),
    uint64 = ProtoField.uint64("zorucall.value.uint64", "UInt64", base.DEC),
    bool = ProtoField.uint8("zorucall.value.bool", "Bool", base.DEC,
        { [0] = "false", [1] = "true" }),
    double = ProtoField.double("zorucall.value.double", "Double"),
    element = ProtoField.string("zorucall.value.element", "Element", base.UNICODE),
    intelement = ProtoField.int32("zorucall.value.intelement", "Element", base.DEC),
    entry = ProtoField.none("zorucall.value.entry", "Entry"),
    key = ProtoField.string("zorucall.value.key", "Key", base.UNICODE),
    mapvalue = ProtoField.string("zorucall.value.mapvalue", "Value", base.UNICODE),
    id = ProtoField.string("zorucall.value.internalid", "InternalId"),
    idkind = ProtoField.uint8("zorucall.value.internalid.kind", "Component type", base.DEC,
        COMPONENT_NAMES),
    idhigh = ProtoField.uint16("zorucall.value.internalid.serial_high", "Serial high", base.HEX),
    idlow = ProtoField.uint32("zorucall.value.internalid.serial_low", "Serial low", base.HEX),
    idchannel = ProtoField.uint8("zorucall.value.internalid.channel", "Channel", base.DEC),
    idsub = ProtoField.uint8("zorucall.value.internalid.subindex", "Sub-index", base.DEC),
}
proto.fields = f

local e = {
    broken = ProtoExpert.new("zorucall.broken", "Broken value", expert.group.MALFORMED,
        expert.severity.ERROR),
    skipped = ProtoExpert.new("zorucall.skipped.expert", "Bytes before a marker skipped",
        expert.group.SEQUENCE, expert.severity.WARN),
    kind = ProtoExpert.new("zorucall.kind.unknown", "Unknown message kind",
        expert.group.PROTOCOL, expert.severity.WARN),
    toomany = ProtoExpert.new("zorucall.values.toomany", "Too many values",
        expert.group.PROTOCOL, expert.severity.WARN),
}
proto.experts = { e.broken, e.skipped, e.kind, e.toomany }

proto.prefs.tcp_ports = Pref.range("TCP ports", "",
    "TCP ports always decoded as the call framework; the heuristic on the message marker finds "
        .. "the others", 65535)

-- Text helpers -----------------------------------------------------------------------------

-- The UTF-8 sequences of a text and how many UTF-16 code units each takes in a QString.
local function utf8Sequences(s)
    local out, i, n = {}, 1, #s
    while i <= n do
        local c = s:byte(i)
        local size = c < 0x80 and 1 or c >= 0xF0 and 4 or c >= 0xE0 and 3 or c >= 0xC0 and 2 or 1
        if i + size - 1 > n then
            size = 1
        end
        out[#out + 1] = { s:sub(i, i + size - 1), size == 4 and 2 or 1 }
        i = i + size
    end
    return out
end

-- A QString's text in the framework's log form: up to 127 code units whole, longer ones as the
-- first 64, "..." and the last 64.
local function shortenedString(s)
    local seq = utf8Sequences(s)
    local units = 0
    for _, item in ipairs(seq) do
        units = units + item[2]
    end
    if units <= 127 then
        return s
    end
    local head, tail = {}, {}
    local taken = 0
    for i = 1, #seq do
        if taken >= 64 then
            break
        end
        head[#head + 1] = seq[i][1]
        taken = taken + seq[i][2]
    end
    taken = 0
    for i = #seq, 1, -1 do
        if taken >= 64 then
            break
        end
        table.insert(tail, 1, seq[i][1])
        taken = taken + seq[i][2]
    end
    return table.concat(head) .. "..." .. table.concat(tail)
end

local function hex(s)
    return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

-- The shortest text that reads back as the same double.
local function exactDouble(x)
    for precision = 1, 17 do
        local text = string.format("%." .. precision .. "g", x)
        if tonumber(text) == x then
            return text
        end
    end
    return string.format("%.17g", x)
end

-- QString::number(x, 'g', QLocale::FloatingPointShortest), the text of a double in a QVariant:
-- the fewest digits that read back as x, in decimal unless the exponent form is shorter.
local function variantDouble(x)
    if x == 0 then
        return "0"
    end
    local mantissa, exponent
    for precision = 0, 16 do
        local text = string.format("%." .. precision .. "e", x)
        if tonumber(text) == x or precision == 16 then
            mantissa, exponent = text:match("^-?([%d.]+)e([-+]%d+)$")
            break
        end
    end
    local digits = mantissa:gsub("%.", ""):gsub("0+$", "")
    if digits == "" then
        digits = "0"
    end
    local decpt = tonumber(exponent) + 1
    local n = #digits
    local bias = 4
    local decimal
    if decpt <= 0 then
        decimal = 1 - decpt <= bias
    elseif decpt <= n then
        decimal = true
    else
        decimal = decpt <= n + bias
    end
    local sign = x < 0 and "-" or ""
    if decimal then
        if decpt <= 0 then
            return sign .. "0." .. string.rep("0", -decpt) .. digits
        elseif decpt >= n then
            return sign .. digits .. string.rep("0", decpt - n)
        end
        return sign .. digits:sub(1, decpt) .. "." .. digits:sub(decpt + 1)
    end
    local e = decpt - 1
    return string.format("%s%s%s%se%s%02d", sign, digits:sub(1, 1), n > 1 and "." or "",
        digits:sub(2), e < 0 and "-" or "+", math.abs(e))
end

-- The framework's Double: bits 0 to 51 mantissa with an explicit leading bit, bits 52 to 62 a
-- two's-complement binary exponent, bit 63 the sign.
local function decodeDouble(b)
    local mantissa = 0
    for i = 6, 1, -1 do
        mantissa = mantissa * 256 + b:byte(i)
    end
    mantissa = mantissa + (b:byte(7) % 16) * 2 ^ 48
    local exponent = math.floor(b:byte(7) / 16) + (b:byte(8) % 128) * 16
    if exponent > 1023 then
        exponent = exponent - 2048
    end
    -- In two steps: 2^(exponent - 52) alone underflows for the smallest exponents.
    local value = mantissa * 2 ^ (exponent - 26) * 2 ^ -26
    if b:byte(8) >= 128 then
        value = -value
    end
    return value
end

local function internalIdText(kind, high, low, channel, sub)
    if kind == 255 then
        return ""
    end
    local text = string.format("%04X%08X", high, low)
    local suffix = COMPONENT_SUFFIXES[kind]
    if suffix then
        text = text .. string.format(suffix, channel, sub)
    end
    return text
end

-- Decoding ---------------------------------------------------------------------------------

-- One parse over the bytes of a message. With a tree it adds the items; without one it only
-- finds out whether the message is complete, so that nothing is shown of a message that TCP
-- still has to reassemble.
--
-- MORE always comes with the least offset that the message can end at, counting the fields
-- that must still follow (the end-of-values byte after a call's or signal's values). TCP is
-- asked for exactly those bytes: asked for "one more segment" instead, tshark 4.0 waits for a
-- further segment even when the bytes it needs are the rest of the current one, and the last
-- message of a direction is never shown.
local Parser = {}
Parser.__index = Parser

local function newParser(tvb)
    return setmetatable({ tvb = tvb, len = tvb:len() }, Parser)
end

function Parser:has(off, n)
    return off + n <= self.len
end

function Parser:int32(off)
    return self.tvb(off, 4):le_int()
end

-- A string body: Int32 byte count, then the bytes.
function Parser:stringBody(off, tree, field)
    if not self:has(off, 4) then
        return MORE, off + 4
    end
    local size = self:int32(off)
    if size < 0 then
        return BROKEN, off, "negative length " .. size
    end
    if size > MAX_MESSAGE_BYTES then
        return BROKEN, off, "length " .. size .. " exceeds the limit of a message"
    end
    if not self:has(off + 4, size) then
        return MORE, off + 4 + size
    end
    local s = size > 0 and self.tvb:raw(off + 4, size) or ""
    if tree then
        tree:add_le(f.length, self.tvb(off, 4))
        if size > 0 then
            if field == f.string8 then
                tree:add(field, self.tvb(off + 4, size))
            else
                tree:add(field, self.tvb(off + 4, size), s)
            end
        end
    end
    return OK, off + 4 + size, s
end

function Parser:countField(off, tree, minEntryBytes)
    if not self:has(off, 4) then
        return MORE, off + 4
    end
    local count = self:int32(off)
    if count > 0 and count * minEntryBytes > MAX_MESSAGE_BYTES then
        return BROKEN, off, "count " .. count .. " exceeds the limit of a message"
    end
    if tree then
        tree:add_le(f.count, self.tvb(off, 4))
    end
    return OK, off + 4, count
end

local function sortedKeys(map)
    local keys = {}
    for k in pairs(map) do
        keys[#keys + 1] = k
    end
    table.sort(keys)
    return keys
end

-- The body of a value whose tag was read at tagOff. Returns the status, the end, and a table
-- with the label, the framework's log text and the text of the value as a QVariant; BROKEN
-- gives the offset and the reason instead.
function Parser:body(tagOff, tag, tree, depth)
    local tvb = self.tvb
    local off = tagOff + 1
    local width = FIXED_WIDTHS[tag]
    if width then
        if not self:has(off, width) then
            return MORE, off + width
        end
        local r = tvb(off, width)
        if tag == 15 then
            local x = decodeDouble(tvb:raw(off, 8))
            if tree then
                tree:add(f.double, r, x)
            end
            return OK, off + 8, { label = exactDouble(x),
                text = "double:" .. string.format("%.6g", x), variant = variantDouble(x) }
        elseif tag == 14 then
            local kind, high = r(0, 1):uint(), r(1, 2):le_uint()
            local low, channel, sub = r(3, 4):le_uint(), r(7, 1):uint(), r(8, 1):uint()
            local text = internalIdText(kind, high, low, channel, sub)
            if tree then
                tree:add(f.id, r, text)
                tree:add(f.idkind, r(0, 1))
                tree:add_le(f.idhigh, r(1, 2))
                tree:add_le(f.idlow, r(3, 4))
                tree:add(f.idchannel, r(7, 1))
                tree:add(f.idsub, r(8, 1))
            end
            return OK, off + 9, { label = text ~= "" and text or "(invalid)",
                text = "InternalId:" .. text, variant = "" }
        elseif tag == 11 then
            local v = r:uint()
            if tree then
                tree:add(f.bool, r)
            end
            local word = v ~= 0 and "true" or "false"
            return OK, off + 1, { label = word, text = "bool:" .. word, variant = word }
        end
        local field, prefix, number
        if tag == 3 then
            field, prefix, number = f.int8, "char:", r:le_int()
        elseif tag == 4 then
            field, prefix, number = f.int16, "short:", r:le_int()
        elseif tag == 5 then
            field, prefix, number = f.int32, "int:", r:le_int()
        elseif tag == 6 then
            field, prefix, number = f.int64, "qlonglong:", r:le_int64()
        elseif tag == 7 then
            field, prefix, number = f.uint8, "uchar:", r:le_uint()
        elseif tag == 8 then
            field, prefix, number = f.uint16, "ushort:", r:le_uint()
        elseif tag == 9 then
            field, prefix, number = f.uint32, "uint:", r:le_uint()
        else
            field, prefix, number = f.uint64, "qulonglong:", r:le_uint64()
        end
        if tree then
            tree:add_le(field, r)
        end
        local s = tostring(number)
        return OK, off + width, { label = s, text = prefix .. s, variant = s }
    end

    if tag == 1 or tag == 2 then
        local st, stop, s = self:stringBody(off, tree, tag == 1 and f.string16 or f.string8)
        if st ~= OK then
            return st, stop, s
        end
        if tag == 1 then
            return OK, stop, { label = '"' .. s .. '"', text = "QString:" .. shortenedString(s),
                variant = s }
        end
        return OK, stop, { label = #s .. " bytes: " .. hex(s):sub(1, 64)
            .. (#s > 32 and "..." or ""), text = "QByteArray:" .. hex(s), variant = s }
    end

    if tag == 12 then
        local st, stop, count = self:countField(off, tree, 4)
        if st ~= OK then
            return st, stop, count
        end
        local n = math.max(count, 0)
        if not self:has(stop, 4 * n) then
            return MORE, stop + 4 * n
        end
        local parts = {}
        for i = 0, n - 1 do
            local r = tvb(stop + 4 * i, 4)
            parts[#parts + 1] = tostring(r:le_int())
            if tree then
                tree:add_le(f.intelement, r)
            end
        end
        local text = #parts > 0 and table.concat(parts, " ") .. " " or ""
        return OK, stop + 4 * n, { label = "[" .. table.concat(parts, ",") .. "]",
            text = "QList<int>:" .. text, variant = "" }
    end

    if tag == 13 then
        local st, stop, count = self:countField(off, tree, 4)
        if st ~= OK then
            return st, stop, count
        end
        local elements, quoted = {}, {}
        for _ = 1, count do
            local s
            st, stop, s = self:stringBody(stop, tree, f.element)
            if st ~= OK then
                return st, stop, s
            end
            elements[#elements + 1] = s
            quoted[#quoted + 1] = '"' .. s:gsub("\n", "\\n") .. '" '
        end
        return OK, stop, { label = #elements .. " strings", text = "QStringList:" .. table.concat(quoted),
            variant = #elements == 1 and elements[1] or "" }
    end

    if tag == 16 or tag == 17 then
        if tag == 17 and depth >= MAX_MAP_DEPTH then
            return BROKEN, off, "maps nested deeper than " .. MAX_MAP_DEPTH .. " levels"
        end
        local st, stop, count = self:countField(off, tree, tag == 16 and 8 or 5)
        if st ~= OK then
            return st, stop, count
        end
        local map = {}
        for _ = 1, count do
            local entryOff = stop
            local entry = tree and tree:add(f.entry, tvb(entryOff, 0))
            local key, value
            st, stop, key = self:stringBody(stop, entry, f.key)
            if st ~= OK then
                return st, stop, key
            end
            if tag == 16 then
                st, stop, value = self:stringBody(stop, entry, f.mapvalue)
                if st ~= OK then
                    return st, stop, value
                end
                if entry then
                    entry:set_text(string.format('"%s": "%s"', key, value))
                end
            else
                local nested
                st, stop, nested = self:value(stop, entry, depth + 1, "Value")
                if st ~= OK then
                    return st, stop, nested
                end
                value = nested.variant
                if entry then
                    entry:set_text(string.format('"%s": %s', key, nested.summary))
                end
            end
            if entry then
                entry:set_len(stop - entryOff)
            end
            map[key] = value
        end
        local parts = {}
        for _, k in ipairs(sortedKeys(map)) do
            parts[#parts + 1] = k .. ":" .. map[k] .. ","
        end
        local prefix = tag == 16 and "QMap<QString, QString>:" or "QVariantMap:"
        local n = math.max(count, 0)
        return OK, stop, { label = n .. (n == 1 and " entry" or " entries"),
            text = prefix .. table.concat(parts), variant = "" }
    end

    return BROKEN, tagOff, "Unsupported data type " .. tag
end

-- Marks what broke a message, once: the values around a broken nested value only show it.
function Parser:reportBroken(item, reason)
    if not self.reported then
        item:add_proto_expert_info(e.broken, reason)
        self.reported = true
    end
end

-- One value, tag and body, at off.
function Parser:value(off, tree, depth, title)
    if not self:has(off, 1) then
        return MORE, off + 1
    end
    local tag = self.tvb(off, 1):uint()
    local item = tree and tree:add(f.value, self.tvb(off, 1))
    if item then
        item:add(f.tag, self.tvb(off, 1))
    end
    if tag == 0 or tag > LAST_TAG then
        local reason = tag == 0 and "Unsupported data type 0"
            or string.format("invalid value type %d", tag >= 128 and tag - 256 or tag)
        if item then
            item:set_text(title .. ": broken")
            self:reportBroken(item, reason)
        end
        return BROKEN, off, reason
    end
    local st, stop, info = self:body(off, tag, item, depth)
    if st == BROKEN then
        if item then
            item:set_text(title .. " (" .. TYPE_WORDS[tag] .. "): broken")
            item:set_len(stop - off + 1)
            self:reportBroken(item, info)
        end
        return st, stop, info
    end
    if st ~= OK then
        return st, stop
    end
    info.tag = tag
    info.summary = TYPE_WORDS[tag] .. " " .. info.label
    if item then
        item:set_text(title .. " (" .. TYPE_WORDS[tag] .. "): " .. info.label)
        item:set_len(stop - off)
        item:add(f.text, self.tvb(off, stop - off), info.text):set_generated()
    end
    return OK, stop, info
end

-- The name and its closing 0x00.
function Parser:name(off, tree)
    local avail = math.min(self.len - off, MAX_NAME_LENGTH + 1)
    local s = avail > 0 and self.tvb:raw(off, avail) or ""
    local nul = s:find("\0", 1, true)
    if not nul then
        if avail > MAX_NAME_LENGTH then
            return BROKEN, off, "name longer than " .. MAX_NAME_LENGTH .. " bytes"
        end
        return MORE, self.len + 1
    end
    local name = s:sub(1, nul - 1)
    if tree then
        tree:add(f.name, self.tvb(off, nul), name)
    end
    return OK, off + nul, name
end

-- Values up to the closing 0x00.
function Parser:valueList(off, tree, msg)
    while true do
        if not self:has(off, 1) then
            return MORE, off + 1
        end
        if self.tvb(off, 1):uint() == 0 then
            if tree then
                tree:add(f.endbyte, self.tvb(off, 1))
            end
            return OK, off + 1
        end
        if #msg.values == MAX_MESSAGE_VALUES then
            if tree then
                self:reportBroken(tree, "more than " .. MAX_MESSAGE_VALUES .. " values")
            end
            return BROKEN, off, "more than " .. MAX_MESSAGE_VALUES .. " values"
        end
        local st, stop, info = self:value(off, tree, 0, "Value " .. (#msg.values + 1))
        if st == MORE then
            -- The closing byte or a further value follows.
            return MORE, stop + 1
        end
        if st ~= OK then
            return st, stop, info
        end
        msg.values[#msg.values + 1] = info
        off = stop
    end
end

local function signature(msg)
    local names = {}
    for i, v in ipairs(msg.values) do
        names[i] = SIGNATURE_NAMES[v.tag]
    end
    return msg.name .. "(" .. table.concat(names, ",") .. ")"
end

-- One message from its marker at start. Returns the status, the end (for BROKEN the offset of
-- what broke it; for MORE the least end of the message) and the message's fields.
function Parser:message(start, tree)
    local tvb = self.tvb
    local msg = { values = {} }
    self.reported = false
    if not self:has(start, MARKER_SIZE + 1) then
        return MORE, start + MARKER_SIZE + 1
    end
    if tree then
        tree:add_le(f.marker, tvb(start, 4))
        tree:add(f.kind, tvb(start + 4, 1))
    end
    local kind = tvb(start + 4, 1):uint()
    msg.kind = kind
    local off = start + 5
    local st, stop, result

    if kind == 0 or kind == 3 then
        if not self:has(off, 2) then
            return MORE, off + 2
        end
        msg.callid = tvb(off, 2):le_uint()
        if tree then
            tree:add_le(f.callid, tvb(off, 2))
        end
        off = off + 2
    end

    if kind == 3 then
        if not self:has(off, 1) then
            return MORE, off + 1
        end
        msg.success = tvb(off, 1):uint() ~= 0
        if tree then
            tree:add(f.success, tvb(off, 1), msg.success)
        end
        off = off + 1
        if msg.success then
            if not self:has(off, 1) then
                return MORE, off + 1
            end
            if tvb(off, 1):uint() == 0 then
                -- The slot returns nothing.
                if tree then
                    tree:add(f.endbyte, tvb(off, 1))
                end
                return OK, off + 1, msg
            end
            st, stop, result = self:value(off, tree, 0, "Return value")
            if st ~= OK then
                return st, stop, result
            end
            msg.values[1] = result
            return OK, stop, msg
        end
        return OK, off, msg
    end

    if kind == 4 or kind == 5 then
        st, stop, result = self:value(off, tree, 0, kind == 4 and "Signature" or "Client name")
        if st ~= OK then
            return st, stop, result
        end
        msg.values[1] = result
        return OK, stop, msg
    end

    if kind > 5 and tree then
        tree:add_proto_expert_info(e.kind, "unknown message kind " .. kind
            .. ", read as a call without reply")
    end
    st, stop, result = self:name(off, tree)
    if st == MORE then
        -- At least the closing byte of the values follows the name.
        return MORE, stop + 1
    end
    if st ~= OK then
        return st, stop, result
    end
    msg.name = result
    st, stop, result = self:valueList(stop, tree, msg)
    if st ~= OK then
        return st, stop, result
    end
    if tree then
        tree:add(f.signature, tvb(start, stop - start), signature(msg)):set_generated()
        tree:add(f.nvalues, tvb(start, stop - start), #msg.values):set_generated()
        if (kind == 0 or kind == 1) and #msg.values > MAX_CALL_VALUES then
            tree:add_proto_expert_info(e.toomany, "more than " .. MAX_CALL_VALUES
                .. " values: the service drops this call")
        end
    end
    return OK, stop, msg
end

-- A line for the Info column and the message's tree item.
local function summary(msg)
    local kindName = KIND_NAMES[msg.kind] or ("Kind " .. msg.kind)
    local parts = { kindName }
    if msg.callid then
        parts[#parts + 1] = "id=" .. msg.callid
    end
    if msg.kind == 3 then
        if not msg.success then
            parts[#parts + 1] = "failure"
        elseif msg.values[1] then
            parts[#parts + 1] = msg.values[1].summary
        else
            parts[#parts + 1] = "no value"
        end
    elseif msg.kind == 4 or msg.kind == 5 then
        local v = msg.values[1]
        parts[#parts + 1] = v.tag == 2 and v.variant or v.summary
    else
        parts[#parts + 1] = signature(msg)
    end
    return table.concat(parts, " ")
end

-- Where a marker could begin in the last 1 to 3 bytes: the bytes from there on are kept for the
-- next segment.
local function partialMarkerAt(tvb, from, len)
    for q = math.max(from, len - MARKER_SIZE + 1), len - 1 do
        if tvb:raw(q, len - q) == MARKER:sub(1, len - q) then
            return q
        end
    end
    return len
end

local function addSkipped(tree, tvb, off, n)
    local item = tree:add(proto, tvb(off, n))
    item:set_text(string.format("Zoru call framework, %d bytes skipped", n))
    item:add(f.skipped, tvb(off, n))
    item:add_proto_expert_info(e.skipped,
        string.format("%d bytes before a marker skipped", n))
end

local function dissect(tvb, pinfo, tree)
    local len = tvb:len()
    local parser = newParser(tvb)
    local infos = {}
    local off = 0
    local bytes = len > 0 and tvb:raw(0, len) or ""
    while off < len do
        local found = bytes:find(MARKER, off + 1, true)
        local start = found and found - 1 or partialMarkerAt(tvb, off, len)
        if start > off then
            addSkipped(tree, tvb, off, start - off)
            infos[#infos + 1] = string.format("[%d bytes skipped]", start - off)
        end
        if not found then
            if start < len then
                -- The rest of a marker and the kind, if these bytes begin one.
                pinfo.desegment_offset = start
                pinfo.desegment_len = start + MARKER_SIZE + 1 - len
            end
            break
        end
        local st, stop, msg = parser:message(start, nil)
        if st == MORE then
            -- TCP collects all the bytes that the lengths announce before calling again, so a
            -- big value is not parsed again for every segment.
            pinfo.desegment_offset = start
            pinfo.desegment_len = stop - len
            break
        end
        local item = tree:add(proto, tvb(start, stop - start))
        parser:message(start, item)
        if st == OK then
            local line = summary(msg)
            item:append_text(", " .. line)
            infos[#infos + 1] = line
        else
            item:append_text(", broken: " .. msg)
            infos[#infos + 1] = "[broken message]"
        end
        off = stop
    end
    if #infos > 0 then
        pinfo.cols.protocol = "ZORUCALL"
        pinfo.cols.info = table.concat(infos, ", ")
    end
    return len
end

function proto.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree)
end

-- A segment with a marker followed by a known kind (or by nothing yet) starts or continues a
-- conversation of the framework; the rest of the connection then comes here directly, also
-- segments that hold only the tail of a message.
local function heuristic(tvb, pinfo, tree)
    local len = tvb:len()
    if len < MARKER_SIZE then
        return false
    end
    local s = tvb:raw(0, len)
    local p = s:find(MARKER, 1, true)
    while p do
        local kind = s:byte(p + MARKER_SIZE)
        if kind == nil or KIND_NAMES[kind] then
            pinfo.conversation = proto
            dissect(tvb, pinfo, tree)
            return true
        end
        p = s:find(MARKER, p + 1, true)
    end
    return false
end
proto:register_heuristic("tcp", heuristic)

local registeredPorts = ""
function proto.prefs_changed()
    local ports = proto.prefs.tcp_ports
    if ports == registeredPorts then
        return
    end
    local tcpPorts = DissectorTable.get("tcp.port")
    if registeredPorts ~= "" then
        tcpPorts:remove(registeredPorts, proto)
    end
    if ports ~= "" then
        tcpPorts:add(ports, proto)
    end
    registeredPorts = ports
end
