// A small observable store: one immutable state object, replaced on every real change.

export type Listener<S> = (previous: S, next: S) => void;
export type Patch<S> = Partial<S> | ((state: S) => Partial<S>);

export class Store<S extends object> {
  private current: S;
  private readonly listeners = new Set<Listener<S>>();
  private closed = false;

  constructor(initial: S) {
    this.current = initial;
  }

  get state(): S {
    return this.current;
  }

  /** Applies a patch; a patch that changes nothing notifies nobody, so nothing redraws. */
  update(patch: Patch<S>): void {
    if (this.closed) return;
    const changes = typeof patch === 'function' ? patch(this.current) : patch;
    const changed = (Object.keys(changes) as (keyof S)[]).some((key) => !Object.is(changes[key], this.current[key]));
    if (!changed) return;
    const previous = this.current;
    this.current = { ...previous, ...changes };
    for (const listener of [...this.listeners]) listener(previous, this.current);
  }

  /** After close, late answers of requests change nothing. */
  close(): void {
    this.closed = true;
    this.listeners.clear();
  }

  subscribe(listener: Listener<S>): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
