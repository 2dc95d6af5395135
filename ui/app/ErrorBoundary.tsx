import { Component, type ErrorInfo, type ReactNode } from 'react';
import { translate } from '../shell/i18n';

interface Props {
  title?: string;
  description?: string;
  resetKey?: unknown;
  onReset?: () => void;
  children: ReactNode;
}

interface State {
  error: Error | null;
  resetKey: unknown;
}

/** Keeps a component that throws while rendering from blanking the window. */
export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    // Navigating elsewhere renders the children afresh.
    if (props.resetKey !== state.resetKey) return { resetKey: props.resetKey, error: null };
    return null;
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error('[ErrorBoundary] UI 渲染异常:', error, info.componentStack);
  }

  private retry = () => {
    this.setState({ error: null });
    this.props.onReset?.();
  };

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="kv-error-panel" role="alert">
        <h2>{this.props.title ?? translate('errorBoundary.moduleTitle')}</h2>
        <p>{this.props.description ?? translate('errorBoundary.moduleDescription')}</p>
        <pre>{error.message}</pre>
        <button type="button" className="kv-button kv-primary" onClick={this.retry}>
          {translate('errorBoundary.retry')}
        </button>
      </div>
    );
  }
}
