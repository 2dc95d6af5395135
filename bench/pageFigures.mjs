// The figures the page benches print: milliseconds, min / median / max of a set, and the load average.
import { loadavg } from 'node:os';

export const ms = (value) => `${value.toFixed(1)} ms`;
export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
export const figures = (values) => `min ${ms(Math.min(...values))}  median ${ms(median(values))}  max ${ms(Math.max(...values))}`;
export const load = () =>
  loadavg()
    .map((value) => value.toFixed(2))
    .join(' ');
