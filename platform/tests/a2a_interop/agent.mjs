#!/usr/bin/env node
// An echo agent served by the A2A JavaScript SDK: every "message/send" is
// answered with one agent message whose text part is "echo: " followed by the
// text parts of the input. Listens on 127.0.0.1, port A2A_AGENT_PORT (0 picks
// a free one), serves JSON-RPC at "/" (the relay posts to the registered URL
// as it is) and its card at "/.well-known/agent-card.json". Prints
// "a2a agent listening on <url>" once it accepts; ends on SIGTERM or SIGINT.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import express from 'express';
import { AGENT_CARD_PATH } from '@a2a-js/sdk';
import { DefaultRequestHandler, InMemoryTaskStore } from '@a2a-js/sdk/server';
import { agentCardHandler, jsonRpcHandler, UserBuilder } from '@a2a-js/sdk/server/express';

class EchoExecutor {
  async execute(requestContext, eventBus) {
    const input = (requestContext.userMessage.parts ?? [])
      .filter((p) => p.kind === 'text')
      .map((p) => p.text)
      .join('');
    eventBus.publish({
      kind: 'message',
      messageId: randomUUID(),
      role: 'agent',
      parts: [{ kind: 'text', text: `echo: ${input}` }],
      contextId: requestContext.contextId,
    });
    eventBus.finished();
  }

  cancelTask = async () => {};
}

const app = express();
const server = http.createServer(app);
server.listen(Number(process.env.A2A_AGENT_PORT ?? 0), '127.0.0.1', () => {
  const url = `http://127.0.0.1:${server.address().port}/`;
  const card = {
    name: 'Echo Agent',
    description: 'Answers every message with its own text.',
    protocolVersion: '0.3.0',
    version: '1.0.0',
    url,
    preferredTransport: 'JSONRPC',
    skills: [{ id: 'echo', name: 'Echo', description: 'Echoes the input', tags: ['echo'] }],
    capabilities: { streaming: false, pushNotifications: false },
    defaultInputModes: ['text'],
    defaultOutputModes: ['text'],
  };
  const requestHandler = new DefaultRequestHandler(card, new InMemoryTaskStore(), new EchoExecutor());
  app.use(`/${AGENT_CARD_PATH}`, agentCardHandler({ agentCardProvider: requestHandler }));
  app.use('/', jsonRpcHandler({ requestHandler, userBuilder: UserBuilder.noAuthentication }));
  console.log(`a2a agent listening on ${url}`);
});

// Nothing to flush: leave at once, open keep-alive connections included.
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
