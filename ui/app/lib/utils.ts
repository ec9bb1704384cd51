import { clsx, type ClassValue } from 'clsx'
import { twMerge } from 'tailwind-merge'

/** Joins class values and drops the utility classes that a later class of the same kind overrides. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs))
}
