#!/usr/bin/env node
'use strict';
// Access tokens for room_join_bench, made with the SFU vendor's server SDK
// and the test SFU's development key. One line per join, each for a room and
// identity of its own:
//   <room> <identity> <token>
//
//   node join-tokens.js COUNT
const path = require('node:path');
const fixtures = process.env.VELK_FIXTURES_MODULES || path.join(__dirname, '../tests/fixtures/node_modules');

async function main() {
  const { AccessToken } = require(path.join(fixtures, 'livekit-server-sdk'));
  const count = Number(process.argv[2]);
  if (!Number.isInteger(count) || count < 1) throw new Error('usage: join-tokens.js COUNT');
  for (let i = 1; i <= count; i++) {
    const room = `join-bench-${i}`;
    const identity = `bench-client-${i}`;
    const t = new AccessToken('devkey', 'secret', { identity, ttl: '15m' });
    t.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true, canPublishData: true });
    process.stdout.write(`${room} ${identity} ${await t.toJwt()}\n`);
  }
}

main().catch((e) => {
  process.stderr.write(`${e.message.split('\n')[0]}\n`);
  process.exitCode = 1;
});
