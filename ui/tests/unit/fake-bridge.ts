// A stand-in for the shell's bridge object: records calls, answers from per-command handlers.
import type { BridgeEvent } from '@/native'

type Handler = (args: Record<string, unknown>, onEvent?: (event: BridgeEvent) => void) => unknown

export interface BridgeCall {
  command: string
  args: Record<string, unknown>
}

export class FakeBridge {
  readonly calls: BridgeCall[] = []
  private handlers = new Map<string, Handler>()

  constructor(handlers: Record<string, Handler> = {}) {
    for (const [command, handler] of Object.entries(handlers)) this.handlers.set(command, handler)
  }

  /** Replaces the answer of one command; a handler may throw or return a (rejecting) promise. */
  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler)
    return this
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length
  }

  install(): this {
    window.__HALVANE__ = {
      invoke: async (command, args = {}, onEvent) => {
        this.calls.push({ command, args })
        const handler = this.handlers.get(command)
        if (!handler) throw `operation \`${command}\` is not allowed`
        return handler(args, onEvent)
      },
    }
    return this
  }

  static uninstall() {
    delete window.__HALVANE__
  }
}

/** A promise whose settling the test controls. */
export function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export const runningStats = {
  running: true,
  address: '127.0.0.1:18080',
  systemProxy: true,
  systemProxyError: null,
  connections: 3,
  active: 1,
  split: 2,
  bytesUp: 1200,
  bytesDown: 5400,
  failures: 0,
  lastError: null,
  lastErrorAt: null,
  lastErrorCause: null,
  okSites: 2,
  failedSites: 0,
  refused: 0,
  startError: null,
  retries: 0,
  autoSites: 0,
  autoStrategy: null,
}

/** A bridge whose engine commands succeed at once. */
export function engineBridge(): FakeBridge {
  return new FakeBridge({
    bypass_start: () => '127.0.0.1:18080',
    bypass_stop: () => null,
    bypass_stats: () => ({ ...runningStats }),
    bypass_failures: () => [],
    settings_get: () => ({}),
    settings_set: () => null,
  })
}
