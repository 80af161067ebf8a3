import { useLayoutEffect, useState } from 'preact/hooks';
import type { Store } from '../store';

/** The store's current state; redraws on every change, including one made before the subscription. */
export function useStoreState<S extends object>(store: Store<S>): S {
  const [state, setState] = useState(store.state);
  useLayoutEffect(() => {
    const unsubscribe = store.subscribe((_, next) => setState(next));
    setState(store.state);
    return unsubscribe;
  }, [store]);
  return state;
}
