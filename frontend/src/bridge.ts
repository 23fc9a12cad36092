// The one way out of the page: the shell's `window.__ovrin` (call and on).
// Each operation takes its arguments as a list, sent as a JSON array; the
// answer is JSON text, and an empty answer gives nothing.

export interface OvrinBridge {
  call(name: string, args: string): Promise<string>;
  on(name: string, listener: (value: unknown) => void): () => void;
}

declare global {
  interface Window {
    __ovrin?: OvrinBridge;
  }
}

export type EventName = 'tunnel' | 'revoked' | 'info' | 'visible' | 'tray' | 'command';

export class Bridge {
  constructor(private readonly b: OvrinBridge) {}

  async call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
    const text = await this.b.call(name, JSON.stringify(args));
    if (text === '' || text === undefined || text === null) return undefined as T;
    return (typeof text === 'string' ? JSON.parse(text) : text) as T;
  }

  // Values come as JSON text (parsed here); a "command" is a bare word,
  // possibly still in its quotes.
  on(name: EventName, handler: (value: unknown) => void): () => void {
    return this.b.on(name, (raw) => {
      if (name === 'command') {
        handler(typeof raw === 'string' ? raw.replace(/^"|"$/g, '') : raw);
        return;
      }
      if (typeof raw === 'string') {
        if (raw === '') return handler(undefined);
        try {
          return handler(JSON.parse(raw));
        } catch {
          return handler(raw);
        }
      }
      handler(raw);
    });
  }
}
