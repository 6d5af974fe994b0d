'use strict';
// Compares every message, enum and field of our core.proto with the message
// definitions published beside the pinned client core, so that a version bump
// of the core cannot change a name, number, type or label under us silently.
//
//   node --test proto-check.test.js   (VELK_RTC_PROTO and VELK_RTC_CORE_PACKAGES
//   name our .proto and the folder holding @livekit/rtc-ffi-bindings)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const here = __dirname;
const protoFile = process.env.VELK_RTC_PROTO || path.join(here, '../../src/rtc/proto/core.proto');
const packages = process.env.VELK_RTC_CORE_PACKAGES || path.join(here, '../../third_party/rtc-core/node_modules');

// --- a small reader for the proto2 subset our file uses ---
function parseProto(text) {
  const src = text.replace(/\/\/[^\n]*/g, '');
  const tokens = src.match(/[A-Za-z_][A-Za-z0-9_.]*|-?\d+|"[^"]*"|[{}=;]/g);
  let i = 0;
  const peek = () => tokens[i];
  const next = () => tokens[i++];
  const expect = (t) => { const got = next(); if (got !== t) throw new Error(`expected ${t}, got ${got}`); };
  let pkg = '';
  const messages = new Map();
  const enums = new Map();
  function parseEnum(scope) {
    const name = next(); expect('{');
    const values = new Map();
    while (peek() !== '}') { const n = next(); expect('='); values.set(n, Number(next())); expect(';'); }
    expect('}');
    enums.set(`${scope}.${name}`, values);
  }
  function parseField(label, fields, scope, oneof) {
    const type = next(); const name = next(); expect('='); const no = Number(next()); expect(';');
    fields.push({ label, type, name, no, oneof, scope });
  }
  function parseMessage(scope) {
    const name = next(); expect('{');
    const full = `${scope}.${name}`;
    const fields = [];
    messages.set(full, fields);
    while (peek() !== '}') {
      const t = next();
      if (t === 'message') parseMessage(full);
      else if (t === 'enum') parseEnum(full);
      else if (t === 'oneof') {
        const oneof = next(); expect('{');
        while (peek() !== '}') parseField('oneof', fields, full, oneof);
        expect('}');
      } else parseField(t, fields, full, null);
    }
    expect('}');
  }
  while (i < tokens.length) {
    const t = next();
    if (t === 'syntax') { expect('='); assert.equal(next(), '"proto2"'); expect(';'); }
    else if (t === 'package') { pkg = next(); expect(';'); }
    else if (t === 'option') { while (next() !== ';'); }
    else if (t === 'message') parseMessage(pkg);
    else if (t === 'enum') parseEnum(pkg);
    else throw new Error(`unexpected ${t}`);
  }
  return { pkg, messages, enums };
}

// --- the published definitions ---
function loadPublished() {
  const dir = path.join(packages, '@livekit/rtc-ffi-bindings/proto');
  const { proto2 } = require(path.join(packages, '@bufbuild/protobuf'));
  const types = new Map();
  for (const f of fs.readdirSync(dir).filter((f) => f.endsWith('_pb.js'))) {
    for (const value of Object.values(require(path.join(dir, f)))) {
      if (value && typeof value.typeName === 'string') {
        types.set(value.typeName, value);
      } else if (value && typeof value === 'object') {
        let e = null;
        try { e = proto2.getEnumType(value); } catch { /* not an enum */ }
        if (e) types.set(e.typeName, e);
      }
    }
  }
  return types;
}

const scalarNames = { 1: 'double', 2: 'float', 3: 'int64', 4: 'uint64', 5: 'int32', 6: 'fixed64', 7: 'fixed32',
  8: 'bool', 9: 'string', 12: 'bytes', 13: 'uint32', 15: 'sfixed32', 16: 'sfixed64', 17: 'sint32', 18: 'sint64' };

// Resolves a type name as protoc does: innermost scope first.
function resolve(type, scope, ours) {
  if (Object.values(scalarNames).includes(type)) return type;
  let s = scope;
  for (;;) {
    const candidate = `${s}.${type}`;
    if (ours.messages.has(candidate) || ours.enums.has(candidate)) return candidate;
    if (!s.includes('.')) break;
    s = s.slice(0, s.lastIndexOf('.'));
  }
  throw new Error(`cannot resolve ${type} in ${scope}`);
}

function enumValues(e) {
  return new Map(e.values.map((v) => [v.name, v.no]));
}

// Every difference between our definitions and the published ones, one line each.
function differences(ours, published) {
  const out = [];
  for (const [name, fields] of ours.messages) {
    const theirs = published.get(name);
    if (!theirs || !theirs.fields) { out.push(`${name}: not a published message`); continue; }
    const byNo = new Map(theirs.fields.list().map((f) => [f.no, f]));
    for (const f of fields) {
      const where = `${name}.${f.name} = ${f.no}`;
      const t = byNo.get(f.no);
      if (!t) { out.push(`${where}: no published field with that number`); continue; }
      if (t.name !== f.name) out.push(`${where}: published name is ${t.name}`);
      const type = resolve(f.type, f.scope, ours);
      const theirType = t.kind === 'scalar' ? scalarNames[t.T] : t.kind === 'map' ? 'map' : t.T.typeName;
      if (type !== theirType) out.push(`${where}: type ${type}, published ${theirType}`);
      const theirLabel = t.oneof ? 'oneof' : t.repeated ? 'repeated' : t.req ? 'required' : 'optional';
      if (f.label !== theirLabel) out.push(`${where}: label ${f.label}, published ${theirLabel}`);
      if (f.oneof && t.oneof && t.oneof.name !== f.oneof) out.push(`${where}: oneof ${f.oneof}, published ${t.oneof.name}`);
    }
  }
  for (const [name, values] of ours.enums) {
    const theirs = published.get(name);
    if (!theirs || !theirs.values) { out.push(`${name}: not a published enum`); continue; }
    const theirValues = enumValues(theirs);
    for (const [value, no] of values) {
      if (theirValues.get(value) !== no) out.push(`${name}.${value} = ${no}: published ${theirValues.get(value)}`);
    }
  }
  return out;
}

const ours = parseProto(fs.readFileSync(protoFile, 'utf8'));
const published = loadPublished();

test('our file is proto2 in the core\'s package and names the envelopes', () => {
  assert.equal(ours.pkg, 'livekit.proto');
  for (const envelope of ['FfiRequest', 'FfiResponse', 'FfiEvent', 'RoomEvent']) {
    assert.ok(ours.messages.has(`livekit.proto.${envelope}`), envelope);
  }
});

test('every message, field and enum value matches the published definitions', () => {
  assert.deepEqual(differences(ours, published), []);
});

test('a drifted definition is caught', () => {
  const drifted = parseProto(`syntax = "proto2"; package livekit.proto;
    enum TrackKind { KIND_AUDIO = 2; }
    message ConnectRequest { required string url = 2; optional string token = 2; repeated bytes request_async_id = 4; }
    message FfiEvent { oneof payload { ConnectRequest connect = 5; } }
    message NoSuchMessage { }`);
  assert.deepEqual(differences(drifted, published), [
    'livekit.proto.ConnectRequest.url = 2: published name is token',
    'livekit.proto.ConnectRequest.token = 2: label optional, published required',
    'livekit.proto.ConnectRequest.request_async_id = 4: type bytes, published uint64',
    'livekit.proto.ConnectRequest.request_async_id = 4: label repeated, published optional',
    'livekit.proto.FfiEvent.connect = 5: type livekit.proto.ConnectRequest, published livekit.proto.ConnectCallback',
    'livekit.proto.FfiEvent.connect = 5: oneof payload, published message',
    'livekit.proto.NoSuchMessage: not a published message',
    'livekit.proto.TrackKind.KIND_AUDIO = 2: published 1',
  ]);
});
