// A turn's one bound on a model that stays silent. Until the model has sent anything in the turn, every call of
// the turn (the router's, the planner's, the streamed answer and its retry) waits on the same clock, started by
// the turn's first call; once that bound has passed with nothing from the model, the turn gives the model up and
// every further call is refused at once with the error that names the bound. A dead model so costs one bound
// per turn, not one per call. Once the model has answered, each call keeps its own limits.
import { translate } from '../../shell/i18n';
import { ModelRequestError } from './transport';

export const FIRST_DATA_MS = 60000;

export class ModelSilence {
  private firstCallAt?: number;
  private heardFrom = false;
  private givenUp?: ModelRequestError;

  constructor(
    readonly limitMs: number = FIRST_DATA_MS,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /**
   * How long a call may wait for the model's first data: the rest of the turn's bound until the model has
   * answered once, else `ownMs`. Refuses (throws) once the turn has given the model up.
   */
  waitFor(ownMs: number): number {
    if (this.givenUp) throw this.givenUp;
    if (this.heardFrom) return ownMs;
    this.firstCallAt ??= this.now();
    const left = this.firstCallAt + this.limitMs - this.now();
    if (left <= 0) throw this.giveUp();
    return Math.min(ownMs, left);
  }

  /** What is left of the turn's bound; unbounded once the model has answered. */
  left(): number {
    if (this.givenUp) return 0;
    if (this.heardFrom || this.firstCallAt === undefined) return this.heardFrom ? Infinity : this.limitMs;
    return this.firstCallAt + this.limitMs - this.now();
  }

  /** The model sent data in this turn: later calls keep their own limits. */
  heard(): void {
    this.heardFrom = true;
  }

  /**
   * The error a call ends with. A timeout while the model has not answered in this turn, once the turn's bound
   * has run out, gives the model up and becomes the error naming that bound.
   */
  failed(error: unknown): unknown {
    if (this.heardFrom || this.firstCallAt === undefined) return error;
    const timedOut =
      error instanceof ModelRequestError && (error.kind === 'first_token_timeout' || error.kind === 'model_total_timeout') && error.outputChars === 0;
    if (!timedOut || this.now() < this.firstCallAt + this.limitMs) return error;
    return this.giveUp();
  }

  private giveUp(): ModelRequestError {
    this.givenUp ??= new ModelRequestError(translate('models.transport.turnFirstDataTimeout', { ms: this.limitMs }), 'first_token_timeout', false);
    return this.givenUp;
  }
}
