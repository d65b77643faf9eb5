// Checks of a phone request's parameters. A failed check is a ValidationError:
// its text goes to the phone as it is and nothing is logged.

import { PHONE_TEXTS as T } from "./texts";

export class ValidationError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ValidationError";
  }
}

export type Params = Record<string, unknown>;

export function fail(message: string): never {
  throw new ValidationError(message);
}

const has = (p: Params, key: string) => Object.prototype.hasOwnProperty.call(p, key);

/** `params` absent or null is an empty object; any other non-object is refused. */
export function paramsObject(params: unknown): Params {
  if (params === undefined || params === null) return {};
  if (typeof params !== "object" || Array.isArray(params)) fail(T.badRequest);
  return params as Params;
}

export function requiredText(p: Params, key: string): string {
  const v = p[key];
  if (typeof v !== "string") fail(T.missing(key));
  return v;
}

/** Absent stays absent; a null value is not absent. */
export function optionalText(p: Params, key: string): string | undefined {
  return has(p, key) ? requiredText(p, key) : undefined;
}

export function integer(p: Params, key: string, min: number, max: number, fallback: number): number {
  if (!has(p, key)) return fallback;
  const v = p[key];
  if (typeof v !== "number" || !Number.isInteger(v) || v < min || v > max) fail(T.invalid(key));
  return v;
}

export function optionalBool(p: Params, key: string): boolean | undefined {
  if (!has(p, key)) return undefined;
  const v = p[key];
  if (typeof v !== "boolean") fail(T.invalid(key));
  return v;
}
